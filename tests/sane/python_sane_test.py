#!/usr/bin/python3
"""The backend through python3-sane, a frontend that reloads its option list
when the backend says so: the source list, depth inactive in line art,
geometry clamped to the bed, and the five sensors each holding its press.

Usage: python_sane_test.py ZELTO_SIMD BACKEND_DIR
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SIMD, BACKEND_DIR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]


class PythonSaneTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zelto-pysane-")
        cls.devices = os.path.join(cls.tmp.name, "devices")
        os.mkdir(cls.devices, 0o700)
        with open(os.path.join(cls.tmp.name, "dll.conf"), "w") as f:
            f.write("zelto\n")
        with open(os.path.join(cls.tmp.name, "zelto.conf"), "w") as f:
            f.write("device-dir %s\nembedded off\n" % cls.devices)
        os.environ["SANE_CONFIG_DIR"] = cls.tmp.name
        os.environ["ZELTO_DEVICE_DIR"] = cls.devices
        os.environ["ZELTO_REGISTRY"] = os.path.join(cls.tmp.name, "absent.reg")
        cls.daemon = subprocess.Popen([SIMD, "--device-dir", cls.devices])
        # Ended even when the rest of the set-up fails (tearDownClass then
        # does not run).
        cls.addClassCleanup(cls.daemon.wait)
        cls.addClassCleanup(cls.daemon.terminate)
        control = os.path.join(cls.devices, "zelto-simd.control")
        for _ in range(500):
            if os.path.exists(control):
                break
            time.sleep(0.01)
        import sane  # after SANE_CONFIG_DIR is set: sane.init reads it
        cls.sane = sane
        sane.init()
        names = [d[0] for d in sane.get_devices()]
        cls.name = "zelto:still-image:" + cls.devices
        assert names == [cls.name], names
        cls.dev = sane.open(cls.name)

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()
        cls.sane.exit()
        cls.tmp.cleanup()

    def control(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.path.join(self.devices, "zelto-simd.control"))
            s.sendall((command + "\n").encode())
            return s.makefile().readline().strip()

    def test_flatbed_is_the_only_source(self):
        self.assertEqual(self.dev["source"].constraint, ["Flatbed"])
        self.assertEqual(self.dev.source, "Flatbed")

    def test_depth_inactive_in_lineart(self):
        self.dev.mode = "Lineart"
        self.assertFalse(self.dev["depth"].is_active())
        with self.assertRaises(AttributeError):
            self.dev.depth = 16
        self.dev.mode = "Gray"
        self.assertTrue(self.dev["depth"].is_active())
        self.dev.depth = 16
        self.assertEqual(self.dev.get_parameters()[3], 16)
        self.dev.depth = 8

    def test_geometry_clamped_to_the_bed(self):
        self.dev.br_x = 250.0
        self.assertAlmostEqual(self.dev.br_x, 215.9, places=3)
        self.dev.tl_x = 0.0

    def test_each_sensor_holds_its_own_press(self):
        sensors = ["button_1", "button_2", "button_3", "button_up", "button_down"]
        for pressed, button in enumerate(["1", "2", "3", "up", "down"]):
            self.assertEqual(self.control("press " + button), "ok")
            seen = [getattr(self.dev, s) for s in sensors]
            self.assertEqual(seen, [i == pressed for i in range(5)], button)


if __name__ == "__main__":
    unittest.main()
