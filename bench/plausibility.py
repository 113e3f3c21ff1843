"""The corpus behind the second opinion's thresholds (bench/plausibility.sh).

Clean pictures from what Debian ships, in three classes: photos
(python3-skimage's data, GNOME's backgrounds), artwork (desktop-base's
and GNOME's rendered wallpapers) and screen and synthetic pictures (icons,
headless-Chromium screenshots of /usr/share/doc pages, rendered text,
gradients, flat colours). Each source picture gives several crops, saved as
24-bit BMPs. Carriers are written into crops of the same sources in the
pixel-pair layout the scanner reads (the length, then the payload: English
text in UTF-8 and UTF-16, a zip, a tar, a BMP, the first KiB of a JPEG,
random bytes), in covers of
every class and in crops that read as findings on their own.

The scanner reads them all (JSON Lines); its measures are fitted on the
pictures of half of the sources and measured on the other half: false
alarms kept (clean findings judged `likely`) and carriers lost (carriers
judged `cover-like`), per class.

    python3 plausibility.py SCANNER WORK_DIR

It keeps WORK_DIR/truth.json, what each picture is, so that
bench/second_opinion_shared.py can judge the scanner's own rule (the text
and low-bit noise thresholds fitted here are those of its first rule)
against a second corpus.
"""
import io
import json
import os
import random
import struct
import subprocess
import sys
import tarfile
import zipfile

import numpy
from PIL import Image, ImageDraw

SCANNER, WORK = sys.argv[1], sys.argv[2]
SEED = 20261214


def sources():
    """(class, name, RGB image) of every source picture."""
    found = []
    data = "/usr/lib/python3/dist-packages/skimage/data"
    for name in sorted(os.listdir(data)):
        if name.endswith((".png", ".jpg")):
            found.append(("photo", "skimage/" + name, os.path.join(data, name)))
    for root in ("/usr/share/backgrounds", "/usr/share/desktop-base"):
        for folder, _, names in sorted(os.walk(root)):
            for name in sorted(names):
                if name.endswith((".png", ".jpg", ".webp")):
                    path = os.path.join(folder, name)
                    kind = "photo" if "gnome" in folder and name.endswith(".jpg") else "artwork"
                    found.append((kind, path, path))
    icons = []
    for folder, _, names in sorted(os.walk("/usr/share/icons")):
        icons += [os.path.join(folder, n) for n in sorted(names) if n.endswith(".png")]
    random.Random(SEED).shuffle(icons)
    for path in icons[:200]:
        found.append(("screen", path, path))
    shots = os.path.join(WORK, "shots")
    for name in sorted(os.listdir(shots)) if os.path.isdir(shots) else []:
        found.append(("screen", "shot/" + name, os.path.join(shots, name)))
    pictures = []
    for kind, name, path in found:
        try:
            image = Image.open(path)
            image.load()
        except Exception:
            continue
        if image.mode in ("RGBA", "LA", "P"):
            image = image.convert("RGBA")
            flat = Image.new("RGBA", image.size, (255, 255, 255, 255))
            flat.alpha_composite(image)
            image = flat
        pictures.append((kind, name, image.convert("RGB")))
    random_source = random.Random(SEED)
    for i in range(60):  # rendered text, gradients, flat colours
        width, height = random_source.choice([(320, 80), (640, 120), (200, 200)])
        image = Image.new("RGB", (width, height), random_source.choice(
            [(255, 255, 255), (0, 0, 0), (128, 128, 128), (192, 192, 192), (30, 60, 120)]))
        draw = ImageDraw.Draw(image)
        if i % 3 == 0:
            for x in range(width):
                shade = int(255 * x / width)
                draw.line([(x, 0), (x, height)], fill=(shade, shade // 2, 255 - shade))
        if i % 3 != 2:
            for line in range(height // 16):
                draw.text((4, 2 + 16 * line), "The quick brown fox %d jumps" % (i * line),
                          fill=(0, 0, 0) if sum(image.getpixel((0, 0))) > 300 else (255, 255, 255))
        pictures.append(("screen", "synthetic/%d" % i, image))
    return pictures


def crops(image, count, random_source):
    width, height = image.size
    for _ in range(count):
        w = min(width, random_source.choice([64, 96, 128, 200, 320, 480, 800]))
        h = min(height, random_source.choice([16, 48, 100, 240]))
        x = random_source.randrange(0, width - w + 1)
        y = random_source.randrange(0, height - h + 1)
        yield image.crop((x, y, x + w, y + h))


def bmp_bytes(pixels):
    """A bottom-up 24-bit BMP of an (height, width, 3) RGB array."""
    height, width, _ = pixels.shape
    stride = (width * 3 + 3) // 4 * 4
    rows = bytearray()
    for row in pixels[::-1]:
        stored = row[:, ::-1].tobytes()  # BGR
        rows += stored + bytes(stride - len(stored))
    header = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return header + bytes(rows)


def embed(pixels, payload):
    """The length and the payload in the top row's pixel pairs: high half-byte
    in the first pixel, low in the second; bits 0 to 3 of a half-byte in blue
    bit 0, green bit 0, red bit 0 and red bit 1."""
    pixels = pixels.copy()
    data = struct.pack("<I", len(payload)) + payload
    width = pixels.shape[1]
    data = data[: width // 2]
    for i, byte in enumerate(data):
        for pixel, half in ((2 * i, byte >> 4), (2 * i + 1, byte & 15)):
            red, green, blue = (int(v) for v in pixels[0, pixel])
            blue = (blue & ~1) | (half & 1)
            green = (green & ~1) | ((half >> 1) & 1)
            red = (red & ~3) | ((half >> 2) & 1) | (((half >> 3) & 1) << 1)
            pixels[0, pixel] = (red, green, blue)
    return pixels


def payloads(random_source):
    english = ("Meet at the north gate at dawn. The papers are in the blue folder, "
               "third drawer; burn this note after reading. ") * 40
    utf8 = "Café à l'aube, près de la porte nord — €500 demain. Ελληνικά κείμενα. " * 30
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("notes.txt", english[:2000])
    jpeg = io.BytesIO()
    Image.fromarray(numpy.uint8(numpy.random.default_rng(1).integers(0, 255, (64, 64, 3)))).save(
        jpeg, "JPEG")
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w") as archive:
        note = english[:600].encode()
        member = tarfile.TarInfo("notes.txt")
        member.size = len(note)
        archive.addfile(member, io.BytesIO(note))
    picture = io.BytesIO()
    Image.fromarray(numpy.uint8(numpy.random.default_rng(2).integers(0, 255, (16, 16, 3)))).save(
        picture, "BMP")
    kinds = {
        "english": english.encode(),
        "utf8": utf8.encode(),
        "utf16": english.encode("utf-16"),
        "zip": buffer.getvalue(),
        "tar": tar.getvalue(),
        "bmp": picture.getvalue(),
        "jpeg": jpeg.getvalue()[:1024],
    }
    while True:
        kind = random_source.choice(
            ["english", "utf8", "utf16", "zip", "tar", "bmp", "jpeg", "random"])
        length = random_source.choice([1, 2, 3, 5, 8, 16, 40, 100, 300, 1000, 3000])
        if kind == "random":
            yield kind, bytes(random_source.getrandbits(8) for _ in range(length))
        else:
            whole = kinds[kind]
            start = 0 if kind in ("utf16", "zip", "tar", "bmp", "jpeg") else random_source.randrange(
                0, 200)
            yield kind, whole[start:start + length]


def main():
    random_source = random.Random(SEED)
    pictures = sources()
    folder = os.path.join(WORK, "corpus")
    os.makedirs(folder, exist_ok=True)
    truth = {}
    making = payloads(random_source)
    for index, (kind, name, image) in enumerate(pictures):
        half = "fit" if index % 2 == 0 else "held"
        for c, crop in enumerate(crops(image, 400 if kind != "screen" else 40, random_source)):
            pixels = numpy.asarray(crop, dtype=numpy.uint8)
            if pixels.shape[1] < 8:
                continue
            path = os.path.join(folder, "c%05d-%02d.bmp" % (index, c))
            open(path, "wb").write(bmp_bytes(pixels))
            truth[path] = {"kind": kind, "half": half, "carrier": False}
            if c % 30 == 0:
                payload_kind, payload = next(making)
                capacity = pixels.shape[1] * pixels.shape[0] // 2 - 8
                if len(payload) == 0 or len(payload) > capacity:
                    continue
                path = os.path.join(folder, "k%05d-%02d.bmp" % (index, c))
                open(path, "wb").write(bmp_bytes(embed(pixels, payload)))
                truth[path] = {"kind": kind, "half": half, "carrier": True,
                               "payload": payload_kind, "bytes": len(payload)}
    # Carriers in the covers that read as findings on their own: where the
    # false alarms live.
    scan = subprocess.run([SCANNER, "--format", "jsonl", "--only-hidden", folder],
                          capture_output=True, text=True, check=False)
    for line in scan.stdout.splitlines():
        record = json.loads(line)
        fact = truth.get(record["path"])
        if fact is None or fact["carrier"]:
            continue
        pixels = numpy.asarray(Image.open(record["path"]).convert("RGB"), dtype=numpy.uint8)
        for n in range(3):
            payload_kind, payload = next(making)
            if not payload or len(payload) > pixels.shape[1] * pixels.shape[0] // 2 - 8:
                continue
            path = record["path"].replace(".bmp", "-in%d.bmp" % n)
            open(path, "wb").write(bmp_bytes(embed(pixels, payload)))
            truth[path] = dict(fact, carrier=True, payload=payload_kind, bytes=len(payload),
                               alarm_cover=True)
    scan = subprocess.run([SCANNER, "--format", "jsonl", "--only-hidden", folder],
                          capture_output=True, text=True, check=False)
    findings = {}
    for line in scan.stdout.splitlines():
        record = json.loads(line)
        if record["path"] in truth:
            findings[record["path"]] = record
    # What each picture is, for bench/second_opinion_shared.py.
    with open(os.path.join(WORK, "truth.json"), "w") as out:
        json.dump(truth, out)
    judge(truth, findings)


def likely(record, text_at, noise_at):
    if record["plausibility"] == "undecided":
        return None
    return (record["payload_text"] >= text_at or record["payload_signature"] is not None
            or record["lowbit_pairs"] == 0 or record["lowbit_noise"] >= noise_at)


def rates(truth, findings, half, text_at, noise_at, kind=None):
    alarms = kept = carriers = lost = undecided = 0
    for path, fact in truth.items():
        if fact["half"] != half or (kind and fact["kind"] != kind):
            continue
        record = findings.get(path)
        if not fact["carrier"]:
            if record is None:
                continue
            alarms += 1
            kept += likely(record, text_at, noise_at) is True
        else:
            carriers += 1
            if record is None:  # too long for its cover's top row to be read whole
                continue
            verdict = likely(record, text_at, noise_at)
            undecided += verdict is None
            lost += verdict is False
    return alarms, kept, carriers, lost, undecided


def table(truth, findings, half, text_at, noise_at):
    print("  %-8s %8s %12s %9s %13s %10s" % ("class", "alarms", "alarms kept", "carriers",
                                           "carriers lost", "undecided"))
    for kind in ("photo", "artwork", "screen", None):
        alarms, kept, cars, lost, undecided = rates(truth, findings, half, text_at, noise_at, kind)
        print("  %-8s %8d %11.1f%% %9d %12.2f%% %10d" % (
            kind or "all", alarms, 100 * kept / alarms if alarms else 0, cars,
            100 * lost / cars if cars else 0, undecided))


def judge(truth, findings):
    clean = sum(1 for f in truth.values() if not f["carrier"])
    carriers = sum(1 for f in truth.values() if f["carrier"])
    print("corpus: %d clean pictures, %d carriers; %d findings among the clean ones" % (
        clean, carriers, sum(1 for p in findings if not truth[p]["carrier"])))
    # Fit: the thresholds that lose the fewest carriers while keeping at most
    # 5 % of the false alarms, on the fitting half; ties to the higher noise
    # threshold (fewer alarms kept on pictures not yet seen).
    best = None
    for text_at in (0.9, 0.95, 1.0):
        for step in range(50, 101):
            noise_at = step / 100
            alarms, kept, cars, lost, _ = rates(truth, findings, "fit", text_at, noise_at)
            kept_share = kept / alarms if alarms else 0
            lost_share = lost / cars if cars else 0
            score = (kept_share > 0.05, lost_share, kept_share, -noise_at)
            if best is None or score < best[0]:
                best = (score, text_at, noise_at)
    _, text_at, noise_at = best
    print("best on the fitting half: text >= %.2f, low-bit noise >= %.2f" % (text_at, noise_at))
    print("carriers lost on the held-out half, by payload (the scanner's thresholds):")
    for kind in ("english", "utf8", "utf16", "zip", "tar", "bmp", "jpeg", "random"):
        cars = lost = 0
        for path, fact in truth.items():
            if fact["half"] != "held" or not fact["carrier"] or fact.get("payload") != kind:
                continue
            record = findings.get(path)
            if record is None or likely(record, 0.90, 0.50) is None:
                continue
            cars += 1
            lost += likely(record, 0.90, 0.50) is False
        print("  %-8s %5d judged, %6.2f%% lost" % (kind, cars, 100 * lost / cars if cars else 0))
    for label, text_at, noise_at in (("fitted", text_at, noise_at),
                                     ("the scanner's (TEXT_LIKELY, NOISE_LIKELY)", 0.90, 0.50)):
        for half in ("fit", "held"):
            print("%s thresholds, text >= %.2f and noise >= %.2f, on the %s half:" % (
                label, text_at, noise_at, "fitting" if half == "fit" else "held-out"))
            table(truth, findings, half, text_at, noise_at)


main()
