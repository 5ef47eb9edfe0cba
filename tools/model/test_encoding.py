#!/usr/bin/env python3
"""The candidate encoding the engine reproduces in C++, and the golden vectors saved with the
model. Standard library only: runs in CI (ctest label model_packaging)."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import encoding  # noqa: E402


def ids(segment, data):
    return [(b if b >= 3 else 3) + 256 * segment for b in data]


class EncodingTest(unittest.TestCase):
    def test_windows_segments_and_padding(self):
        text = "L" * 50 + "S" * 60 + "R" * 30
        # (start, end, expected row before padding)
        cases = [
            ("secret at offset 0, no left context", 0, 5, ids(1, b"LLLLL") + ids(2, b"L" * 24)),
            ("left context cut to its last 32 bytes", 50, 110, ids(0, b"L" * 32) + ids(1, b"S" * 40) + ids(2, b"R" * 24)),
            ("secret ends the text", 130, 140, ids(0, b"S" * 12 + b"R" * 20) + ids(1, b"R" * 10)),
            ("empty span keeps both contexts", 50, 50, ids(0, b"L" * 32) + ids(2, b"S" * 24)),
        ]
        for what, start, end, row in cases:
            with self.subTest(what):
                got = encoding.encode(text, start, end)
                self.assertEqual(len(got), encoding.WIDTH)
                self.assertEqual(got, row + [0] * (encoding.WIDTH - len(row)))

    def test_bytes_below_three_share_id_three_so_zero_stays_padding(self):
        got = encoding.encode_bytes(b"\x00\x01\x02\x03", 1, 3)
        self.assertEqual(got[:4], [3, 256 + 3, 256 + 3, 512 + 3])
        self.assertEqual(got[4:], [0] * (encoding.WIDTH - 4))

    def test_offsets_are_utf8_bytes(self):
        text = "пароль: Größe7!"
        start, end = encoding.byte_span(text, "Größe7!")
        self.assertEqual((start, end), (len("пароль: ".encode()), len(text.encode())))
        row = encoding.encode(text, start, end)
        self.assertEqual(row[:start], ids(0, "пароль: ".encode()))
        self.assertEqual(row[start:end], ids(1, "Größe7!".encode()))

    def test_span_outside_the_text_is_refused(self):
        for start, end in ((-1, 2), (3, 2), (0, 99)):
            with self.subTest(start=start, end=end), self.assertRaises(ValueError):
                encoding.encode("short", start, end)


class GoldenTest(unittest.TestCase):
    def test_golden_ids_are_this_encoding_and_cover_the_edges(self):
        with open(os.path.join(HERE, "golden.json"), encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        self.assertGreaterEqual(len(cases), 24)
        for c in cases:
            with self.subTest(c["text"]):
                self.assertEqual(c["ids"], encoding.encode(c["text"], c["start"], c["end"]))
                self.assertEqual(len(c["logits"]), 3)
        lengths = [(c["start"], c["end"], len(c["text"].encode())) for c in cases]
        self.assertTrue(any(s == 0 for s, _, _ in lengths), "a candidate at offset 0")
        self.assertTrue(any(e == n for _, e, n in lengths), "a candidate ending the text")
        self.assertTrue(any(e - s > encoding.SECRET for s, e, _ in lengths), "a candidate over 40 bytes")
        self.assertTrue(any(s > encoding.LEFT for s, _, _ in lengths), "more than 32 bytes of left context")
        self.assertTrue(any(not c["text"].isascii() for c in cases), "non-ASCII text")
        self.assertEqual({c["label"] for c in cases}, {"O", "API_KEY", "PASSWORD"})

    def test_label_map_matches_the_model_outputs(self):
        with open(os.path.join(HERE, "models", "secrets", "onnx", "label2id.json"), encoding="utf-8") as f:
            labels = json.load(f)
        self.assertEqual(sorted(labels.values()), [0, 1, 2])
        self.assertEqual(set(labels), {"O", "API_KEY", "PASSWORD"})


if __name__ == "__main__":
    unittest.main()
