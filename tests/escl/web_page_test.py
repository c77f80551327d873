"""The web page in a real browser (Debian's headless chromium through
chromedriver): first load, preview, a crop dragged around the document's
square and scanned as PNG, three pages made into a two-page PDF, cancel and
scan again, the scanner held by zscan, the scanner's button scanning the
next page. A screenshot of each state goes into $ZELTO_WEB_ARTIFACTS (or
the build's web-artifacts folder)."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_support as ws  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

ARTIFACTS = os.environ.get("ZELTO_WEB_ARTIFACTS", os.path.join(os.getcwd(), "web-artifacts"))

# Flags that keep chromium off every network but loopback and away from its
# update and sign-in services.
CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-default-apps", "--disable-extensions", "--disable-client-side-phishing-detection",
    "--disable-domain-reliability", "--disable-breakpad", "--metrics-recording-only",
    "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--proxy-server=direct://",
    "--window-size=1280,1000",
]


class Browser:
    def __init__(self, download_dir, user_dir):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + user_dir)
        options.add_experimental_option("prefs", {
            "download.default_directory": download_dir, "download.prompt_for_download": False,
            "safebrowsing.enabled": False})
        # chromedriver and chromium in a process group of their own, ended
        # whole at the end.
        self.service = Service("/usr/bin/chromedriver", popen_kw={"start_new_session": True})
        self.driver = webdriver.Chrome(service=self.service, options=options)

    def quit(self):
        pid = self.service.process.pid if self.service.process else None
        try:
            self.driver.quit()
        finally:
            if pid:
                try:
                    os.killpg(pid, 9)
                except ProcessLookupError:
                    pass


class WebPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.rig = ws.Rig(pace=True)
        cls.downloads = os.path.join(cls.rig.dir, "downloads")
        os.mkdir(cls.downloads)
        cls.browser = Browser(cls.downloads, os.path.join(cls.rig.dir, "chromium"))
        cls.driver = cls.browser.driver
        cls.driver.set_page_load_timeout(60)
        cls.figures = {}

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.rig.close()
        for name, value in cls.figures.items():
            print(f"figure: {name}: {value}")

    # -- helpers --------------------------------------------------------------

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(ARTIFACTS, name + ".png"))

    def el(self, id_):
        return self.driver.find_element(By.ID, id_)

    def wait(self, script, timeout=120, what=None):
        return ws.wait_for(lambda: self.driver.execute_script(script), timeout, what or script)

    def load(self):
        self.driver.get(self.rig.base + "/")
        self.wait("return document.body.dataset.ready === '1'", 30, "the page to start")

    def page_ids(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#pages li')].map(li => Number(li.dataset.page))")

    def set_area(self, x, y, w, h):
        # Typed as a person types: the field's text, then its change.
        for key, value in zip("xywh", (x, y, w, h)):
            self.driver.execute_script(
                "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))",
                self.el(key), str(value))
        self.assertEqual(self.area(), [x, y, w, h])

    def choose(self, id_, value):
        Select(self.el(id_)).select_by_value(str(value))

    def scan_page(self, timeout=180):
        count = len(self.page_ids())
        self.el("scanButton").click()
        ws.wait_for(lambda: len(self.page_ids()) == count + 1, timeout, "the scanned page in the list")
        self.wait("return document.getElementById('scanButton').disabled === false", 30, "the scan to end")

    def download(self, click, suffix, timeout=60):
        before = set(os.listdir(self.downloads))
        click()

        def arrived():
            new = [n for n in set(os.listdir(self.downloads)) - before
                   if n.endswith(suffix) and not n.endswith(".crdownload")]
            return os.path.join(self.downloads, new[0]) if new else None
        return ws.wait_for(arrived, timeout, "the download")

    def area(self):
        return [float(self.el(k).get_attribute("value")) for k in "xywh"]

    # -- the tests, in order ---------------------------------------------------

    def test_1_load_preview_crop_and_scan(self):
        self.load()
        self.shot("01-loaded")
        # Bytes of the first load: the document and every file it fetched.
        transferred = self.driver.execute_script("""
            const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
            return entries.reduce((sum, e) => sum + (e.transferSize || 0), 0);""")
        self.figures["first load bytes"] = transferred
        self.assertLess(transferred, 100 * 1024)
        self.assertEqual(self.driver.execute_script("return document.body.dataset.scanner"), "idle")

        # The preview, timed from the button to the picture shown.
        self.el("previewButton").click()
        ms = int(self.wait("return document.body.dataset.previewMs", 120, "the preview to be shown"))
        self.figures["preview 75 dpi in the page (ms)"] = ms
        self.assertTrue(self.el("preview").is_displayed())
        time.sleep(1.5)  # the server's hold on the scanner ends
        start = time.monotonic()
        out = subprocess.run([ws.BIN["zscan"], "-d", self.rig.device, "--resolution", "75", "--format", "png",
                              "-l", "0", "-t", "1.609", "-x", "215.9", "-y", "295.57", "-o",
                              os.path.join(self.rig.dir, "zscan-preview.png")],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.figures["zscan at 75 dpi, same area (ms)"] = round((time.monotonic() - start) * 1000)
        self.shot("02-preview")

        # A crop drawn around the square, a few millimetres outside it,
        # from a point of the glass outside the present one.
        self.choose("preset", "card")
        left, top, right, bottom = ws.SQUARE_MM
        rect = self.driver.execute_script(
            "const r = document.getElementById('bed').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];")
        status = ws.Client(self.rig.port)
        status.begin()
        caps = status.status()["caps"]
        scale_x, scale_y = rect[2] / caps["bed"]["width"], rect[3] / caps["bed"]["height"]

        def at(mm_x, mm_y):
            return rect[0] + mm_x * scale_x, rect[1] + mm_y * scale_y
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(*at(left - 6, top - 7)).pointer_down()
        actions.pointer_action.move_to_location(*at(right - 20, bottom - 20))
        actions.pointer_action.move_to_location(*at(right + 5, bottom + 4)).pointer_up()
        actions.perform()
        x, y, w, h = self.area()
        self.assertLess(abs(x - (left - 6)), 1.5)
        self.assertLess(abs(x + w - (right + 5)), 1.5)
        self.assertEqual(Select(self.el("preset")).first_selected_option.get_attribute("value"), "custom")
        # The keyboard moves it too: one millimetre a press.
        self.el("crop").send_keys("\ue014")  # ArrowRight
        self.assertAlmostEqual(self.area()[0], x + 1, delta=0.11)
        self.el("crop").send_keys("\ue012")  # ArrowLeft
        x, y, w, h = self.area()
        self.shot("03-crop")

        self.choose("mode", "Gray")
        self.choose("resolution", 300)
        self.choose("format", "png")
        self.scan_page()
        self.shot("04-scanned")
        page = self.page_ids()[-1]
        path = self.download(lambda: self.driver.find_element(
            By.CSS_SELECTOR, f'#pages li[data-page="{page}"] a').click(), ".png")
        box, size, dpi = ws.image_edges(path)
        self.assertIsNotNone(box)
        dpi_x = 300
        expected = (ws.mm_to_px(left - x, dpi_x), ws.mm_to_px(top - y, dpi_x),
                    ws.mm_to_px(right - x, dpi_x), ws.mm_to_px(bottom - y, dpi_x))
        self.figures["square edges found / expected (px)"] = f"{box} / {tuple(round(v, 1) for v in expected)}"
        for found, want, edge in zip(box, expected, ("left", "top", "right", "bottom")):
            self.assertLessEqual(abs(found - want), 1.0, f"{edge} edge at {found}, expected {want:.2f}")
        self.assertAlmostEqual(size[0], ws.mm_to_px(w, dpi_x), delta=1.5)
        self.assertAlmostEqual(size[1], ws.mm_to_px(h, dpi_x), delta=1.5)

    def test_2_three_pages_make_one_pdf(self):
        self.load()
        self.choose("mode", "Color")
        self.choose("resolution", 75)
        self.choose("format", "jpeg")
        first = len(self.page_ids())
        widths = {}
        for w in (40, 60, 80):  # pages told apart by their width
            self.set_area(40, 70, w, 30)
            self.scan_page()
            widths[self.page_ids()[-1]] = round(ws.mm_to_px(w, 75))
        ids = self.page_ids()[first:]
        self.assertEqual(len(ids), 3)
        # Delete the second; move the third before the first.
        self.driver.find_element(By.CSS_SELECTOR, f'#pages li[data-page="{ids[1]}"] button[title^="Delete"]').click()
        ws.wait_for(lambda: ids[1] not in self.page_ids(), 30, "the deleted page to go")
        self.driver.find_element(By.CSS_SELECTOR, f'#pages li[data-page="{ids[2]}"] button[title$="earlier"]').click()
        ws.wait_for(lambda: self.page_ids()[-2:] == [ids[2], ids[0]], 30, "the new order")
        # Turn the (now) last page; the PDF shows it turned.
        self.driver.find_element(By.CSS_SELECTOR, f'#pages li[data-page="{ids[0]}"] button[title$="right"]').click()
        ws.wait_for(lambda: self.driver.execute_script(
            f"return document.querySelector('#pages li[data-page=\"{ids[0]}\"] img').src.endsWith('r=90')"), 30,
            "the turned thumbnail")
        # Keep only the two pages of this test in the document.
        for other in self.page_ids()[:-2]:
            self.driver.find_element(By.CSS_SELECTOR, f'#pages li[data-page="{other}"] button[title^="Delete"]').click()
            ws.wait_for(lambda: other not in self.page_ids(), 30, "an earlier page to go")
        self.shot("05-pages")
        path = self.download(lambda: self.el("savePdf").click(), ".pdf")
        check = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        images = ws.pdf_images(path)
        self.figures["PDF pages (pdfimages -list)"] = images
        self.assertEqual([i["page"] for i in images], [1, 2])
        self.assertEqual(images[0]["width"], widths[ids[2]])
        # The turned page: its height is the scanned width.
        self.assertEqual(images[1]["height"], widths[ids[0]])

    def test_3_cancel_mid_page_then_scan_again(self):
        self.load()
        self.choose("mode", "Color")
        self.choose("resolution", 300)
        self.choose("format", "png")
        self.set_area(0, 10, 200, 250)
        count = len(self.page_ids())
        self.el("scanButton").click()
        self.wait("return document.getElementById('progress').value > 0", 120, "the progress to move")
        progress = self.driver.execute_script(
            "const p = document.getElementById('progress'); return [p.value, p.max];")
        self.assertLess(progress[0], progress[1])
        self.shot("06-progress")
        self.el("cancelButton").click()
        self.wait("return document.getElementById('message').textContent.includes('cancelled')", 60,
                  "the cancel to be reported")
        self.shot("07-cancelled")
        self.assertEqual(len(self.page_ids()), count)
        self.choose("resolution", 75)
        self.set_area(10, 10, 30, 30)
        self.scan_page()

    def test_4_scanner_held_by_zscan(self):
        self.load()
        time.sleep(1.5)  # the server's hold on the scanner ends
        # zscan waits at its batch prompt, holding the scanner.
        log = open(os.path.join(self.rig.dir, "zscan.log"), "wb")
        holder = ws.Process([ws.BIN["zscan"], "-d", self.rig.device, "--batch-prompt", "--batch-count", "1",
                             "--resolution", "75", "--batch=" + os.path.join(self.rig.dir, "held%d.png")],
                            log, stdin=subprocess.PIPE)
        try:
            def prompted():
                with open(log.name, "rb") as f:
                    return b"Place document" in f.read()
            ws.wait_for(prompted, 30, "zscan's prompt")
            self.set_area(10, 10, 30, 30)
            self.el("scanButton").click()
            text = self.wait("const m = document.getElementById('message');"
                             "return !m.hidden && m.textContent", 60, "the busy message")
            self.assertIn("busy", text)
            self.assertIn(f"PID {holder.proc.pid}", text)
            self.assertIn("zscan", text)
            badge = self.wait("return document.body.dataset.scanner === 'held' && "
                              "document.getElementById('state').textContent", 30, "the held badge")
            self.assertIn("zscan", badge)
            self.shot("08-held-by-zscan")
        finally:
            holder.stop()
            log.close()

    def test_5_button_scans_the_next_page(self):
        self.load()
        self.set_area(10, 10, 30, 30)
        self.choose("resolution", 75)
        self.scan_page()  # the settings the button repeats
        count = len(self.page_ids())
        self.el("buttonScans").click()
        ws.wait_for(lambda: ws.Client(self.rig.port).begin() and True, 5, "")
        # The server opens the scanner and reads its panel.
        time.sleep(2.5)
        self.assertIn("ok", self.rig.press(1))
        ws.wait_for(lambda: len(self.page_ids()) == count + 1, 120, "the page the button scanned")
        text = self.wait("return document.getElementById('buttonInfo').textContent", 30, "the press shown")
        self.assertIn("Button 1", text)
        self.shot("09-button")
        self.el("buttonScans").click()  # off again: the scanner is let go

    def test_6_phone_and_dark(self):
        # A phone's screen in the system's dark setting: one column, every
        # control reachable.
        self.driver.set_window_size(390, 844)
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        try:
            self.load()
            width = self.driver.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(width, 390)  # nothing wider than the screen
            background = self.driver.execute_script("return getComputedStyle(document.body).backgroundColor")
            self.assertNotEqual(background, "rgb(247, 247, 245)")  # the dark colours, not the light
            self.shot("10-phone-dark")
        finally:
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
            self.driver.set_window_size(1280, 1000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
