#!/usr/bin/python3
"""The server's page in a real browser (headless Chromium through Selenium), used as a person
uses it: pick the two photos, click the second face of a group picture, preview, run, wait for
the bar, check the result and its download; then a short video (slider, preview at 1 s, run,
cancel one), and an upload that is no picture, which must show a readable message.

    test_server_page.py --cli build/tools/kestrix --models build/demo-models \
        --data ../shared/data --out build/server-page

Screenshots go to --out. Exits 77 (a skip for ctest) with one line saying why when Chromium or
Selenium cannot start here. With the real detector and recognizer in --data the group picture
shows several faces; without them the demo detector finds one, and the first is clicked.
"""
import argparse
import base64
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def skip(why):
    print(f"SKIPPED: the page test cannot run here: {why}")
    sys.exit(SKIP)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def make_inputs(data, work, real):
    """Two photos of the source person, a group picture of three faces and a short clip of it."""
    if real:
        # The detector was trained on faces smaller than a whole 1024 px portrait: the source
        # face at the size of a group picture's faces.
        source = work / "source.jpg"
        ffmpeg("-i", str(data / "sample_01.jpg"), "-vf", "scale=300:300,pad=640:420:170:60:color=0x6a7380",
               "-q:v", "3", str(source))
        source2 = work / "source2.jpg"
        ffmpeg("-i", str(data / "sample_01.jpg"), "-vf", "hflip,scale=280:280,pad=640:420:200:80:color=0x5a6370",
               "-q:v", "3", str(source2))
        group = work / "group.jpg"
        ffmpeg("-i", str(data / "sample_02.jpg"), "-i", str(data / "sample_03.jpg"), "-i", str(data / "sample_01.jpg"),
               "-filter_complex", "[0]scale=300:300[a];[1]scale=300:300[b];[2]hflip,scale=300:300[c];"
               "[a][b][c]hstack=3,pad=960:340:30:20:color=0x30343c", "-q:v", "3", str(group))
    else:  # drawn stand-ins when the sample photos are absent
        source = work / "source.png"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x320:d=1", "-frames:v", "1", str(source))
        source2 = work / "source2.png"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x320:d=1", "-vf", "hflip", "-frames:v", "1", str(source2))
        group = work / "group.jpg"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=640x360:d=1", "-frames:v", "1", str(group))
    clip = work / "clip.mp4"
    ffmpeg("-loop", "1", "-i", str(group), "-f", "lavfi", "-i", "sine=f=440:d=4", "-t", "4", "-r", "15",
           "-vf", "scale=960:340,crop=900:320:'min(t*15,60)':10,format=yuv420p", "-c:v", "libx264",
           "-preset", "ultrafast", "-c:a", "aac", "-shortest", str(clip))
    junk = work / "notes.txt"
    junk.write_text("these are notes, not a picture\n")
    return (source, source2), group, clip, junk


def model_dir(demo, data, work):
    """The demo set, with the real detector and recognizer when they are there."""
    real = (data / "models" / "scrfd_2.5g.onnx").exists() and (data / "sample_01.jpg").exists()
    if not real:
        return demo, False
    models = work / "models"
    shutil.copytree(demo, models)
    shutil.copy(data / "models" / "scrfd_2.5g.onnx", models / "scrfd_2.5g.onnx")
    shutil.copy(data / "models" / "recognizer_mobilefacenet_512.onnx", models / "arcface_w600k_r50.onnx")
    return models, True


def start_browser(profile):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        skip(f"no Selenium ({e})")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not chromium or not os.path.exists(driver_path):
        skip("chromium or chromedriver is not installed (Debian: chromium chromium-driver)")
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,1800",
                 f"--user-data-dir={profile}"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to run as root inside its sandbox
    try:
        return webdriver.Chrome(service=Service(driver_path), options=opts)
    except Exception as e:  # noqa: BLE001 - any start failure is a skip, with its reason
        skip(f"Chromium did not start ({str(e).splitlines()[0]})")


class Page:
    def __init__(self, driver, base, out):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        self.d, self.base, self.out, self.By, self.Wait = driver, base, out, By, WebDriverWait

    def el(self, css):
        return self.d.find_element(self.By.CSS_SELECTOR, css)

    def all(self, css):
        return self.d.find_elements(self.By.CSS_SELECTOR, css)

    def wait(self, what, fn, seconds=60, error_ok=False):
        def check(_):
            if not error_ok and self.el("#error").is_displayed():
                raise AssertionError(f"while waiting for {what} the page shows: {self.el('#error').text!r}")
            return fn()
        try:
            return self.Wait(self.d, seconds, poll_frequency=0.05).until(check)
        except AssertionError:
            self.shot("failure")
            raise
        except Exception:
            self.shot("failure")
            raise AssertionError(f"waited {seconds} s for {what}; page says: {self.el('#error').text!r}, "
                                 f"{self.el('#progress-text').text!r}")

    def shot(self, name):
        path = self.out / f"{name}.png"
        self.d.save_screenshot(str(path))
        print(f"screenshot {path}")

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def image_loaded(self, css):
        return self.js("const i = document.querySelector(arguments[0]); return !!i && i.complete && i.naturalWidth > 0;", css)

    def page_bytes(self, url):
        """What the browser downloads from `url`, as bytes."""
        b64 = self.d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then(r => r.arrayBuffer()).then(buf => {
              let s = ""; const b = new Uint8Array(buf);
              for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
              done(btoa(s));
            }).catch(e => done("ERROR " + e));""", url)
        assert not b64.startswith("ERROR"), b64
        return base64.b64decode(b64)

    def api(self, path):
        with urllib.request.urlopen(self.base + path, timeout=30) as r:
            body = r.read()
            return json.loads(body) if r.headers.get_content_type() == "application/json" else body


def run(args):
    demo, data, out = pathlib.Path(args.models), pathlib.Path(args.data), pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kx-page-") as tmp:
        work = pathlib.Path(tmp)
        models, real = model_dir(demo, data, work)
        source, group, clip, junk = make_inputs(data, work, real)
        driver = start_browser(work / "profile")
        server = subprocess.Popen([args.cli, "serve", "--models", str(models), "--port", "0", "--score", "0.5"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            line = server.stdout.readline()
            m = re.search(r"(http://\S+)", line)
            assert m, f"the server printed no URL: {line!r}"
            base = m.group(1).rstrip("/")
            page = Page(driver, base, out)
            drive(page, source, group, clip, junk, real)
        finally:
            driver.quit()
            server.send_signal(2)  # Ctrl-C: the server stops cleanly
            try:
                assert server.wait(timeout=30) == 0, "the server did not stop cleanly on Ctrl-C"
            except subprocess.TimeoutExpired:
                server.kill()
                raise
    print("page test passed")


def drive(p, source, group, clip, junk, real):
    p.d.get(p.base + "/")
    p.wait("the version line", lambda: p.el("#version").text.startswith("version"))
    p.wait("the settings form", lambda: len(p.all("#settings input, #settings select")) > 5)

    # Photos: two photos of the source person, the group picture; its faces appear; the second is clicked.
    p.el("#source-file").send_keys("\n".join(str(s) for s in source))
    p.wait("the source photos", lambda: p.image_loaded("#source-img") and p.image_loaded("#source-more img"))
    assert "2 photos" in p.el("#source-meta").text, p.el("#source-meta").text
    p.el("#target-file").send_keys(str(group))
    want = 2 if real else 1
    p.wait(f"{want} faces", lambda: len(p.all("#faces button.face")) >= want)
    p.wait("the face thumbnails", lambda: all(p.js("return arguments[0].complete && arguments[0].naturalWidth > 0", i)
                                               for i in p.all("#faces button.face img")))
    faces = p.all("#faces button.face")
    print(f"faces found in the group picture: {len(faces)}")
    chosen = faces[1] if real else faces[0]
    chosen.click()
    assert chosen.get_attribute("aria-pressed") == "true"
    assert p.el("#every-face").get_attribute("aria-pressed") == "false"

    p.el("#preview-btn").click()
    p.wait("the preview", lambda: p.image_loaded("#after-img") and p.image_loaded("#before-img"))
    p.shot("1-photo-preview")

    p.el("#run-btn").click()
    p.wait("the job's end", lambda: p.el("#progress-text").text.startswith("done"))
    p.wait("the result picture", lambda: p.image_loaded("#result-img"))
    assert p.js("return document.getElementById('progress').value === document.getElementById('progress').max")
    href = p.el("#download").get_attribute("href")
    jobs = p.api("/api/jobs")["jobs"]
    assert jobs[0]["state"] == "done", jobs[0]
    assert jobs[0]["request"]["reference"]["face"] == (1 if real else 0), jobs[0]["request"]
    assert len(jobs[0]["request"]["sources"]) == 2, jobs[0]["request"]
    api_result = p.api(jobs[0]["result"]["url"])
    assert p.page_bytes(href) == api_result, "the page's download differs from the API's result"
    p.js("document.getElementById('result').scrollIntoView()")
    p.shot("2-photo-done")
    p.js("window.scrollTo(0, 0)")

    # A short video: the slider, a preview at 1 s, a run to the end, and a run cancelled.
    p.el("#target-file").send_keys(str(clip))
    p.wait("the time slider", lambda: p.el("#time-row").is_displayed())
    assert p.el("#command").get_attribute("value") == "swap-video"
    p.js("const r = document.getElementById('time'); r.value = 1; r.dispatchEvent(new Event('input'));")
    p.wait("the frame at 1 s", lambda: p.el("#time-label").text == "1.00 s" and "t=1" in p.el("#target-img").get_attribute("src"))
    p.wait("the faces at 1 s", lambda: (p.el("#faces").get_attribute("data-shown") or "").endswith("@1")
           and len(p.all("#faces button.face")) >= 1 and p.image_loaded("#target-img"))
    p.el("#every-face").click()
    p.el("#preview-btn").click()
    p.wait("the video preview", lambda: "t=1" in (p.el("#before-img").get_attribute("src") or "") and p.image_loaded("#after-img"))
    p.shot("3-video-preview")

    p.el("#run-btn").click()
    p.wait("the video job's end", lambda: p.el("#progress-text").text.startswith("done"), 120)
    p.wait("the result video", lambda: p.js("const v = document.getElementById('result-video'); return !!v && v.readyState >= 1"))
    done_job = p.api("/api/jobs")["jobs"][0]
    assert done_job["done"] == done_job["total"] == 60, done_job

    p.el("#run-btn").click()
    p.wait("frames being made", lambda: re.match(r"running: [1-9]", p.el("#progress-text").text))
    p.el("#cancel-btn").click()
    p.wait("the cancel", lambda: p.el("#progress-text").text.startswith("cancelled"), 60)
    cancelled = p.api("/api/jobs")["jobs"][0]
    assert cancelled["state"] == "cancelled" and 0 < cancelled["done"] < 60, cancelled
    p.wait("the prefix video", lambda: p.js("const v = document.getElementById('result-video'); return !!v && v.readyState >= 1"))
    p.js("document.getElementById('result').scrollIntoView()")
    p.shot("4-video-cancelled")
    rows = p.all("#jobs tr")
    assert len(rows) == 3, [r.text for r in rows]

    # Not a picture: a message a person can read, in the page.
    p.js("window.scrollTo(0, 0)")
    p.el("#target-file").send_keys(str(junk))
    p.wait("the error message", lambda: p.el("#error").is_displayed(), error_ok=True)
    text = p.el("#error").text
    assert "Not an image or a video" in text, text
    p.shot("5-error")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--out", required=True)
    run(ap.parse_args())


if __name__ == "__main__":
    main()
