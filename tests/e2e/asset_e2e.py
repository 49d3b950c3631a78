"""End-to-end check of the asset protocol: the page loads images of the recordings folder and of a user's
cached audio folder through asset://localhost/, and nothing else of the application-data folder."""
import os
import struct
import unittest
import urllib.parse
import zlib

from shell_e2e import APP_ID, CLIENT, Client

# Loads each address as an image: "loaded WxH" or "error".
LOAD = """
const [sources] = arguments;
const load = (src) => new Promise((resolve) => {
  const image = new Image();
  image.onload = () => resolve('loaded ' + image.naturalWidth + 'x' + image.naturalHeight);
  image.onerror = () => resolve('error');
  image.src = src;
});
return Promise.all(sources.map(load));
"""


def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def asset_url(path):
    return "asset://localhost/" + urllib.parse.quote(path, safe="")


class AssetE2E(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(CLIENT, os.X_OK), f"MAVREN_CLIENT is not a program: {CLIENT!r}")
        self.files = {}

        def furnish(folders):
            app = os.path.join(folders["data"], APP_ID)
            for name, size in (("recordings/r1/cover.png", (2, 1)), ("users/u1/audio/art/a.png", (3, 2)),
                               ("users/u1/secret.png", (1, 1)), ("secret.png", (1, 1))):
                path = os.path.join(app, name)
                os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
                with open(path, "wb") as f:
                    f.write(png(*size))
                self.files[name] = path
            os.symlink(os.path.join(app, "secret.png"), os.path.join(app, "recordings", "link.png"))
            self.files["link"] = os.path.join(app, "recordings", "link.png")
            self.files["parent"] = os.path.join(app, "recordings", "r1", "..", "..", "secret.png")

        self.client = Client([], prepare=furnish)
        self.addCleanup(self.client.close)

    def test_the_page_loads_files_of_the_asset_scope_only(self):
        names = ["recordings/r1/cover.png", "users/u1/audio/art/a.png", "users/u1/secret.png", "secret.png", "link",
                 "parent"]
        outcomes = self.client.session.execute(LOAD, [asset_url(self.files[name]) for name in names])
        self.assertEqual(dict(zip(names, outcomes)), {
            "recordings/r1/cover.png": "loaded 2x1",
            "users/u1/audio/art/a.png": "loaded 3x2",
            "users/u1/secret.png": "error",
            "secret.png": "error",
            "link": "error",
            "parent": "error",
        })


if __name__ == "__main__":
    unittest.main()
