// The daemon's control socket and signals drive the panel that a host reads
// through the library over the daemon's still-image socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "daemon.h"
#include "support/sim_fixture.h"
#include "zeltold.h"

namespace simdtest {
namespace {

class DaemonPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(environment_.deviceDirectory());
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->ErrorOutput();
    control_ = std::make_unique<Control>(ControlPath());
    ASSERT_TRUE(control_->connected());
    handle_ = OpenStillImage();
    ASSERT_NE(handle_, platform::kInvalidHandle);
  }
  void TearDown() override {
    if (handle_ != platform::kInvalidHandle) CloseStillImage(handle_);
  }
  std::string ControlPath() const { return environment_.deviceDirectory() + "/" + kControlName; }
  std::string Command(const std::string& line) { return control_->Command(line); }
  static uint32_t NumberButton() {
    uint32_t code = 99;
    EXPECT_EQ(LD_GetNumBtnStatus(&code), 1);
    return code;
  }
  static uint32_t UpDownButton() {
    uint32_t code = 99;
    EXPECT_EQ(LD_GetLCDUpDnBtnStatus(&code), 1);
    return code;
  }

  zelto::simtest::SimEnvironment environment_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Control> control_;
  platform::Handle handle_ = platform::kInvalidHandle;
};

TEST_F(DaemonPanelTest, PressedButtonsReachTheHostOnceEach) {
  struct Case {
    const char* button;
    bool number;  // a number button, else an up/down button
    uint32_t code;
  };
  const Case cases[] = {
      {"1", true, 1}, {"2", true, 2}, {"3", true, 3},
      {"up", false, 1}, {"down", false, 2}, {"both", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    ASSERT_EQ(Command(std::string("press ") + c.button), "ok");
    EXPECT_EQ(c.number ? NumberButton() : UpDownButton(), c.code);
    // A press is latched until read once, then it is over; the other group
    // of buttons never saw it.
    EXPECT_EQ(NumberButton(), 0u);
    EXPECT_EQ(UpDownButton(), 0u);
  }
}

TEST_F(DaemonPanelTest, HeldButtonsStayDownUntilReleased) {
  ASSERT_EQ(Command("hold 2"), "ok");
  ASSERT_EQ(Command("hold down"), "ok");
  for (int read = 0; read < 3; ++read) {
    EXPECT_EQ(NumberButton(), 2u);
    EXPECT_EQ(UpDownButton(), 2u);
  }
  ASSERT_EQ(Command("release 2"), "ok");  // one button only
  EXPECT_EQ(NumberButton(), 0u);
  EXPECT_EQ(UpDownButton(), 2u);
  ASSERT_EQ(Command("hold 3"), "ok");
  ASSERT_EQ(Command("release"), "ok");  // all of them
  EXPECT_EQ(NumberButton(), 0u);
  EXPECT_EQ(UpDownButton(), 0u);
}

TEST_F(DaemonPanelTest, DisplayAndLedsShowWhatTheHostSet) {
  uint8_t number = 42;
  ASSERT_EQ(LD_LCDPanelCtrl(&number, 1), 1);
  EXPECT_EQ(Command("display"), "ok 42");
  number = 7;
  ASSERT_EQ(LD_LCDPanelCtrl(&number, 1), 1);
  EXPECT_EQ(Command("display"), "ok 07");

  EXPECT_EQ(Command("leds"), "ok led1=off led2=off");
  ASSERT_EQ(LD_LEDControl(1, 1), 1);
  EXPECT_EQ(Command("leds"), "ok led1=on led2=off");
  ASSERT_EQ(LD_LEDControl(2, 1), 1);
  ASSERT_EQ(LD_LEDControl(1, 0), 1);
  EXPECT_EQ(Command("leds"), "ok led1=off led2=on");
}

TEST_F(DaemonPanelTest, StatusReportsTheLamp) {
  EXPECT_EQ(Command("status"), "ok lamp=off engine=idle lines=0 total-lines=0 compressed=no");
  ASSERT_EQ(LD_LampOn(), 1);
  EXPECT_EQ(Command("status"), "ok lamp=on engine=idle lines=0 total-lines=0 compressed=no");
}

TEST_F(DaemonPanelTest, UserSignalsPressNumberButtonsOneAndTwo) {
  const std::pair<int, uint32_t> cases[] = {{SIGUSR1, 1}, {SIGUSR2, 2}};
  for (const auto& [signal, code] : cases) {
    SCOPED_TRACE(signal);
    daemon_->Signal(signal);
    // The signal reaches the daemon in its own time (on a loaded machine a
    // command sent after it can be served first): read until the press
    // shows, for at most five seconds. It reads once, then it is over.
    uint32_t read = 0;
    for (int attempt = 0; attempt < 500 && read == 0; ++attempt) {
      read = NumberButton();
      if (read == 0) ::usleep(10000);
    }
    EXPECT_EQ(read, code);
    EXPECT_EQ(NumberButton(), 0u);
  }
  EXPECT_EQ(Command("status").rfind("ok ", 0), 0u);  // still serving
}

TEST_F(DaemonPanelTest, BadCommandsAreRefusedAndTheDaemonServesOn) {
  struct Case {
    std::string text;
    const char* reply;
    bool closes;  // the daemon ends the connection
  };
  const Case cases[] = {
      {"frobnicate\n", "error unknown command", false},
      {"\n", "error empty command", false},
      {"press\n", "error press takes one button: 1, 2, 3, up, down or both", false},
      {"press 4\n", "error no such button", false},
      {"hold 0\n", "error no such button", false},
      {"press 1 2\n", "error press takes one button: 1, 2, 3, up, down or both", false},
      {"release left\n", "error no such button", false},
      {"display now\n", "error display takes no argument", false},
      {"quit please\n", "error quit takes no argument", false},
      // No command names a file: these are just unknown.
      {"document /etc/passwd\n", "error unknown command", false},
      {"eeprom /tmp/x\n", "error unknown command", false},
      {std::string(257, 'a') + "\n", "error line too long (at most 256 bytes)", true},
      // Too long also when no newline has come yet.
      {std::string(4000, 'b'), "error line too long (at most 256 bytes)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Control control(ControlPath());
    ASSERT_TRUE(control.connected());
    EXPECT_EQ(control.Send(c.text), c.reply);
    if (c.closes) EXPECT_TRUE(control.ClosedByPeer());
    else EXPECT_EQ(control.Command("display"), "ok 00");
  }
  // Nothing of it pressed a button, and the daemon still serves.
  EXPECT_EQ(NumberButton(), 0u);
  EXPECT_EQ(Command("press 3"), "ok");
  EXPECT_EQ(NumberButton(), 3u);
}

TEST_F(DaemonPanelTest, ALineOfTheLongestLengthIsServedAndCommandsMayArriveTogether) {
  // 256 bytes: a valid command padded with spaces is within the bound.
  std::string line = "press 1";
  line.resize(256, ' ');
  EXPECT_EQ(control_->Send(line + "\n"), "ok");
  EXPECT_EQ(NumberButton(), 1u);
  // Two commands in one write, and one split across two writes.
  EXPECT_EQ(control_->Send("press 2\ndisplay\n"), "ok");
  EXPECT_EQ(control_->ReadLine(), "ok 00");
  control_->Write("pre");
  control_->Write("ss 3\n");
  EXPECT_EQ(control_->ReadLine(), "ok");
  EXPECT_EQ(NumberButton(), 2u);  // code 2 wins over 3 while both are latched
}

TEST_F(DaemonPanelTest, ControlSocketIsOwnerOnly) {
  struct stat st;
  ASSERT_EQ(::lstat(ControlPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

}  // namespace
}  // namespace simdtest
