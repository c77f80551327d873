"""The web page's JSON API against bad and foreign requests: each is refused
with a 4xx and changes nothing; the page's files carry their caching and
security headers; the access token, when set, is needed."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_support as ws  # noqa: E402


class WebApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = ws.Rig(simd=False, escl_args=["--page-limit", "3"])
        cls.client = ws.Client(cls.rig.port)
        cls.client.begin()
        status, answer = cls.client.json("POST", "/api/scan", {
            "mode": "Gray", "resolution": 75, "format": "png",
            "area": {"x": 10, "y": 10, "width": 30, "height": 20}})
        assert status == 202, (status, answer)
        job = cls.client.wait_job()
        assert job["state"] == "done", job
        cls.page = job["page"]

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def snapshot(self):
        s = self.client.status()
        return [(p["id"], p["rotation"]) for p in s["pages"]], s["job"]["id"]

    def test_bad_requests_are_refused_and_change_nothing(self):
        before = self.snapshot()
        big = b'{"mode": "' + b"x" * 70000 + b'"}'
        area = {"x": 10, "y": 10, "width": 30, "height": 20}
        cases = [
            # (what, method, path, body or raw bytes, extra headers, status)
            ("not JSON", "POST", "/api/scan", b"{mode", {}, 400),
            ("a list, not an object", "POST", "/api/scan", [1, 2], {}, 400),
            ("mode of the wrong type", "POST", "/api/scan", {"mode": 3}, {}, 400),
            ("resolution as text", "POST", "/api/scan", {"resolution": "300"}, {}, 400),
            ("area as a list", "POST", "/api/scan", {"area": [0, 0, 10, 10]}, {}, 400),
            ("area missing its height", "POST", "/api/scan", {"area": {"x": 0, "y": 10, "width": 5}}, {}, 400),
            ("unknown mode", "POST", "/api/scan", {"mode": "Sepia"}, {}, 422),
            ("resolution not offered", "POST", "/api/scan", {"resolution": 301, "area": area}, {}, 422),
            ("quality out of range", "POST", "/api/scan", {"format": "jpeg", "quality": 0, "area": area}, {}, 422),
            ("unknown format", "POST", "/api/scan", {"format": "gif", "area": area}, {}, 422),
            ("area past the right edge", "POST", "/api/scan",
             {"area": {"x": 200, "y": 10, "width": 30, "height": 10}}, {}, 422),
            ("area above the reachable top", "POST", "/api/scan",
             {"area": {"x": 0, "y": -5, "width": 30, "height": 10}}, {}, 422),
            ("negative width", "POST", "/api/scan", {"area": {"x": 0, "y": 10, "width": -3, "height": 10}}, {}, 422),
            ("oversized body", "POST", "/api/scan", big, {}, 413),
            ("oversized body below the transport's limit", "POST", "/api/pages/order",
             b'{"order": [' + b"1," * 9000 + b'1]}', {}, 413),
            ("unknown page", "POST", "/api/pages/999/rotate", {"turns": 1}, {}, 404),
            ("page number not a number", "DELETE", "/api/pages/..%2f1", None, {}, 404),
            ("rotate by text", "POST", f"/api/pages/{self.page}/rotate", {"turns": "1"}, {}, 400),
            ("rotate too far", "POST", f"/api/pages/{self.page}/rotate", {"turns": 9}, {}, 422),
            ("order naming an unknown page", "POST", "/api/pages/order", {"order": [999]}, {}, 422),
            ("order naming a page twice", "POST", "/api/pages/order", {"order": [self.page, self.page]}, {}, 422),
            ("order of texts", "POST", "/api/pages/order", {"order": ["1"]}, {}, 400),
            ("cross-origin POST", "POST", "/api/scan", {"area": area}, {"Origin": "http://evil.example"}, 403),
            ("cross-site fetch", "POST", f"/api/pages/{self.page}/rotate", {"turns": 1},
             {"Sec-Fetch-Site": "cross-site"}, 403),
            ("no token", "POST", f"/api/pages/{self.page}/rotate", {"turns": 1}, {"X-Zelto-Token": ""}, 403),
            ("wrong token", "DELETE", f"/api/pages/{self.page}", None, {"X-Zelto-Token": "0" * 32}, 403),
            ("foreign Host (DNS rebinding)", "POST", "/api/scan", {"area": area},
             {"Host": "evil.example:%d" % self.rig.port, "Origin": "http://evil.example:%d" % self.rig.port}, 421),
            ("GET of a state-changing request", "GET", "/api/scan", None, {}, 405),
        ]
        for what, method, path, body, headers, expected in cases:
            with self.subTest(what):
                raw = body if isinstance(body, bytes) else None
                status, answer = self.client.json(method, path, None if raw is not None else body, headers, raw)
                self.assertEqual(status, expected, (what, answer))
                if answer is not None and status != 413:
                    self.assertIn("message", answer, what)
                self.assertEqual(self.snapshot(), before, what)

    def test_unknown_session_is_refused(self):
        stranger = ws.Client(self.rig.port)
        stranger.cookie = "zelto_session=" + "0" * 32
        stranger.token = "0" * 32
        for method, path in [("GET", "/api/status"), ("GET", f"/api/pages/{self.page}/file"),
                             ("DELETE", f"/api/pages/{self.page}")]:
            with self.subTest(path):
                status, _ = stranger.json(method, path)
                self.assertEqual(status, 401)
        # Another session sees none of this session's pages.
        other = ws.Client(self.rig.port)
        other.begin()
        self.assertEqual(other.status()["pages"], [])
        status, _ = other.json("GET", f"/api/pages/{self.page}/file")
        self.assertEqual(status, 404)

    def test_files_have_caching_and_security_headers(self):
        response, body = self.client.request("GET", "/")
        self.assertEqual(response.status, 200)
        etag = response.getheader("ETag")
        self.assertTrue(etag)
        csp = response.getheader("Content-Security-Policy")
        self.assertIn("script-src 'self'", csp)
        self.assertNotIn("unsafe-inline", csp)
        self.assertNotIn(b"<script>", body)  # no inline script
        self.assertEqual(response.getheader("X-Content-Type-Options"), "nosniff")
        response, body = self.client.request("GET", "/", headers={"If-None-Match": etag})
        self.assertEqual(response.status, 304)
        self.assertEqual(body, b"")
        # nosniff on the eSCL answers and on refusals too.
        for path in ["/eSCL/ScannerCapabilities", "/app.js", "/api/nothing", "/nothing"]:
            with self.subTest(path):
                response, _ = self.client.request("GET", path)
                self.assertEqual(response.getheader("X-Content-Type-Options"), "nosniff", path)

    def test_store_limit_refuses_a_page_with_plain_words(self):
        area = {"x": 10, "y": 10, "width": 10, "height": 10}
        while len(self.client.status()["pages"]) < 3:
            status, _ = self.client.json("POST", "/api/scan", {"resolution": 75, "area": area})
            self.assertEqual(status, 202)
            self.client.wait_job()
        status, answer = self.client.json("POST", "/api/scan", {"resolution": 75, "area": area})
        self.assertEqual(status, 507)
        self.assertEqual(answer["error"], "store_full")
        self.assertIn("Save or delete", answer["message"])
        self.assertEqual(len(self.client.status()["pages"]), 3)
        # Deleting one makes room again.
        newest = self.client.status()["pages"][-1]["id"]
        self.assertEqual(self.client.json("DELETE", f"/api/pages/{newest}")[0], 200)
        self.assertEqual(len(self.client.status()["pages"]), 2)


class AccessTokenTest(unittest.TestCase):
    def test_token_is_needed_when_set(self):
        token_dir = ws.tempfile.mkdtemp()
        path = os.path.join(token_dir, "token")
        with open(path, "w") as f:
            f.write("correct-horse-battery\n")
        os.chmod(path, 0o644)
        rig = None
        try:
            # A token file others can read is refused.
            out = ws.subprocess.run([ws.BIN["escl"], "--web-token-file", path, "--listen", "127.0.0.1:0",
                                     "--no-announce"], capture_output=True, text=True, timeout=30)
            self.assertNotEqual(out.returncode, 0)
            self.assertIn("other users", out.stderr)
            os.chmod(path, 0o600)
            rig = ws.Rig(simd=False, escl_args=["--web-token-file", path])
            client = ws.Client(rig.port)
            self.assertTrue(client.begin()["login"])
            self.assertEqual(client.token, "")
            self.assertEqual(client.json("GET", "/api/status")[0], 401)
            self.assertEqual(client.json("POST", "/api/login", {"token": "wrong-token"})[0], 403)
            status, answer = client.json("POST", "/api/login", {"token": "correct-horse-battery"})
            self.assertEqual(status, 200)
            client.token = answer["token"]
            self.assertEqual(client.json("GET", "/api/status")[0], 200)
            # The page's files need no token: they hold nothing secret.
            self.assertEqual(client.request("GET", "/app.js")[0].status, 200)
        finally:
            if rig:
                rig.close()
            ws.shutil.rmtree(token_dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
