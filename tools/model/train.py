#!/usr/bin/python3
"""Trains the secret classifier on the generated data and exports it for the engine.

    /usr/bin/python3 tools/model/train.py [--epochs N]

Writes models/secrets/onnx/model_fp32.onnx (opset 13), models/secrets/onnx/label2id.json and
golden.json next to this script, after checking the export: onnx.checker, the operator set, the
input/output signature, and a NumPy evaluation of the graph against torch's logits.

Needs Debian's python3-torch and python3-onnx (scripts/install-deps --model-training) under
/usr/bin/python3. CPU only; seeded so that a rerun gives the same weights.
"""

import argparse
import json
import os
import random
import sys
import time

import numpy as np
import onnx
import torch
from onnx import numpy_helper
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import encoding  # noqa: E402
import golden_cases  # noqa: E402
import holdout_cases  # noqa: E402

LABELS = ["O", "API_KEY", "PASSWORD"]
LABEL2ID = {name: i for i, name in enumerate(LABELS)}
OPSET = 13
ALLOWED_OPS = {"Gather", "Transpose", "Conv", "Relu", "ReduceMax", "Gemm"}
EMBED = 16
CHANNELS = 32
KERNEL = 5
HIDDEN = 32


class SecretClassifier(nn.Module):
    """Embedding -> Conv1d -> ReLU -> max over time -> Linear -> ReLU -> Linear.

    Written so that the export holds only Gather, Transpose, Conv, Relu, ReduceMax and Gemm:
    no reshapes, no shape arithmetic.
    """

    def __init__(self, channels=CHANNELS, kernel=KERNEL):
        super().__init__()
        self.embed = nn.Embedding(encoding.VOCAB, EMBED, padding_idx=encoding.PAD)
        self.conv = nn.Conv1d(EMBED, channels, kernel, padding=kernel // 2)
        self.hidden = nn.Linear(channels, HIDDEN)
        self.out = nn.Linear(HIDDEN, len(LABELS))

    def forward(self, chars):
        x = self.embed(chars)            # [batch, 96, 16]
        x = x.transpose(1, 2)            # [batch, 16, 96]
        x = torch.relu(self.conv(x))     # [batch, C, 96]
        x = torch.amax(x, dim=2)         # [batch, C]
        x = torch.relu(self.hidden(x))   # [batch, 32]
        return self.out(x)               # [batch, 3]


def multiply_adds(channels, kernel):
    width = encoding.WIDTH
    return width * channels * EMBED * kernel + channels * HIDDEN + HIDDEN * len(LABELS)


def load(path):
    rows = [json.loads(line) for line in open(path, encoding="utf-8")]
    x = torch.tensor([encoding.encode(r["text"], r["start"], r["end"]) for r in rows], dtype=torch.int64)
    y = torch.tensor([LABEL2ID[r["label"]] for r in rows], dtype=torch.int64)
    return rows, x, y


def report(model, rows, x, y, title):
    model.eval()
    with torch.no_grad():
        pred = model(x).argmax(dim=1)
    accuracy = (pred == y).float().mean().item()
    print(f"{title}: {len(rows)} samples, accuracy {accuracy:.4f}")
    figures = {"accuracy": round(accuracy, 4)}
    for name, i in LABEL2ID.items():
        tp = ((pred == i) & (y == i)).sum().item()
        fp = ((pred == i) & (y != i)).sum().item()
        fn = ((pred != i) & (y == i)).sum().item()
        p = tp / (tp + fp) if tp + fp else 0.0
        r = tp / (tp + fn) if tp + fn else 0.0
        print(f"  {name:9s} precision {p:.4f} recall {r:.4f} (support {tp + fn})")
        figures[name] = {"precision": round(p, 4), "recall": round(r, 4), "support": tp + fn}
    # Secret vs not, whatever the label: what the engine acts on.
    tp = ((pred != 0) & (y != 0)).sum().item()
    fp = ((pred != 0) & (y == 0)).sum().item()
    fn = ((pred == 0) & (y != 0)).sum().item()
    p, r = tp / max(tp + fp, 1), tp / max(tp + fn, 1)
    print(f"  secret vs O: precision {p:.4f} recall {r:.4f}")
    figures["secret"] = {"precision": round(p, 4), "recall": round(r, 4)}
    # The engine reports a doubtful candidate at a secret probability of 0.9 or more and drops a
    # plausible one below 0.05: how often each threshold would go wrong here.
    with torch.no_grad():
        secret = 1.0 - torch.softmax(model(x), dim=1)[:, 0]
    missed = ((secret < 0.05) & (y != 0)).sum().item() / max((y != 0).sum().item(), 1)
    confirmed = ((secret >= 0.9) & (y == 0)).sum().item() / max((y == 0).sum().item(), 1)
    kept = ((secret >= 0.9) & (y != 0)).sum().item() / max((y != 0).sum().item(), 1)
    print(f"  secrets below 0.05: {missed:.4f}; secrets at 0.9 or more: {kept:.4f}; non-secrets at 0.9 or more: {confirmed:.4f}")
    figures["thresholds"] = {"secrets_below_0.05": round(missed, 4), "secrets_at_0.9": round(kept, 4),
                             "non_secrets_at_0.9": round(confirmed, 4)}
    wrong = [(rows[i], LABELS[int(pred[i])]) for i in range(len(rows)) if pred[i] != y[i]]
    return figures, wrong


def by_family(model, rows, x):
    """Secret probability per generator family, against the engine's two thresholds."""
    with torch.no_grad():
        secret = (1.0 - torch.softmax(model(x), dim=1)[:, 0]).tolist()
    groups = {}
    for row, p in zip(rows, secret):
        groups.setdefault((row.get("family", "?"), row["label"]), []).append(p)
    print("  secret probability by family: share at 0.9 or more / below 0.05")
    out = {}
    for (family, label), ps in sorted(groups.items()):
        high = sum(p >= 0.9 for p in ps) / len(ps)
        low = sum(p < 0.05 for p in ps) / len(ps)
        print(f"    {family:20s} {label:9s} {len(ps):5d}  {high:.2f} / {low:.2f}")
        out[f"{family}/{label}"] = {"n": len(ps), "at_0.9": round(high, 2), "below_0.05": round(low, 2)}
    return out


def train(args):
    random.seed(args.seed)
    np.random.seed(args.seed)
    torch.manual_seed(args.seed)
    torch.set_num_threads(1)  # the same sums in the same order on every machine
    torch.use_deterministic_algorithms(True)

    _, x, y = load(os.path.join(args.data, "train.jsonl"))
    valid_rows, vx, vy = load(os.path.join(args.data, "valid.jsonl"))
    model = SecretClassifier(args.channels, args.kernel)
    optimiser = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=args.weight_decay)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, T_max=args.epochs)
    # Mild smoothing keeps probabilities off 0 and 1, so the engine's thresholds separate sure
    # verdicts from unsure ones instead of seeing near-certainty everywhere.
    loss_fn = nn.CrossEntropyLoss(label_smoothing=args.label_smoothing)
    generator = torch.Generator().manual_seed(args.seed)
    started = time.time()
    for epoch in range(args.epochs):
        model.train()
        order = torch.randperm(len(x), generator=generator)
        total = 0.0
        for i in range(0, len(x), args.batch):
            idx = order[i:i + args.batch]
            optimiser.zero_grad()
            loss = loss_fn(model(x[idx]), y[idx])
            loss.backward()
            optimiser.step()
            total += loss.item() * len(idx)
        schedule.step()
        model.eval()
        with torch.no_grad():
            acc = (model(vx).argmax(dim=1) == vy).float().mean().item()
        print(f"epoch {epoch + 1:2d}: loss {total / len(x):.4f}, validation accuracy {acc:.4f} ({time.time() - started:.0f} s)")
    figures, wrong = report(model, valid_rows, vx, vy, "validation")
    figures["families"] = by_family(model, valid_rows, vx)
    for row, predicted in wrong[: args.show_errors]:
        print(f"    {row['label']} -> {predicted}: {row['text'][:120]!r} [{row['start']}:{row['end']}]")
    holdout = holdout_cases.cases()
    hx = torch.tensor([encoding.encode(r["text"], r["start"], r["end"]) for r in holdout], dtype=torch.int64)
    hy = torch.tensor([LABEL2ID[r["label"]] for r in holdout], dtype=torch.int64)
    figures_holdout, wrong = report(model, holdout, hx, hy, "hand-written hold-out")
    for row, predicted in wrong:
        print(f"    {row['label']} -> {predicted}: {row['text'][:120]!r} [{row['start']}:{row['end']}]")
    return model, {"validation": figures, "holdout": figures_holdout}


# --- export and its checks -------------------------------------------------------------

def export(model, path):
    model.eval()
    dummy = torch.zeros((2, encoding.WIDTH), dtype=torch.int64)
    torch.onnx.export(
        model, dummy, path, opset_version=OPSET, input_names=["chars"], output_names=["logits"],
        dynamic_axes={"chars": {0: "batch"}, "logits": {0: "batch"}}, do_constant_folding=True,
    )


def check_export(path):
    graph_model = onnx.load(path)
    onnx.checker.check_model(graph_model)
    ops = {node.op_type for node in graph_model.graph.node}
    if ops - ALLOWED_OPS:
        raise SystemExit(f"export holds operators outside the allowed list: {sorted(ops - ALLOWED_OPS)}")
    imports = [(o.domain, o.version) for o in graph_model.opset_import]
    if imports != [("", OPSET)]:
        raise SystemExit(f"unexpected opset imports {imports}")
    (inp,), (out,) = graph_model.graph.input, graph_model.graph.output
    if inp.name != "chars" or inp.type.tensor_type.elem_type != onnx.TensorProto.INT64:
        raise SystemExit("input must be int64 'chars'")
    if out.name != "logits" or out.type.tensor_type.elem_type != onnx.TensorProto.FLOAT:
        raise SystemExit("output must be float32 'logits'")
    dims = [d.dim_param or d.dim_value for d in inp.type.tensor_type.shape.dim]
    if dims[1] != encoding.WIDTH or not isinstance(dims[0], str):
        raise SystemExit(f"input shape {dims}: want [batch, {encoding.WIDTH}]")
    for init in graph_model.graph.initializer:
        if init.data_location == onnx.TensorProto.EXTERNAL or init.data_type != onnx.TensorProto.FLOAT:
            raise SystemExit(f"initializer {init.name} must be float32 inside the file")
    print(f"export: ops {sorted(ops)}, opset {OPSET}, IR {graph_model.ir_version}, "
          f"{len(graph_model.graph.node)} nodes, {os.path.getsize(path)} bytes")
    return graph_model


def run_numpy(graph_model, chars):
    """A plain evaluation of the exported graph, independent of torch, to prove the file alone
    carries the model (attributes, pads, transposes) the way the engine's interpreter reads it."""
    values = {i.name: numpy_helper.to_array(i) for i in graph_model.graph.initializer}
    values["chars"] = chars
    for node in graph_model.graph.node:
        a = {at.name: onnx.helper.get_attribute_value(at) for at in node.attribute}
        x = [values[n] for n in node.input]
        if node.op_type == "Gather":
            assert a.get("axis", 0) == 0
            y = x[0][x[1]]
        elif node.op_type == "Transpose":
            y = np.transpose(x[0], a["perm"])
        elif node.op_type == "Conv":
            w = x[1]
            pads = a.get("pads", [0, 0])
            assert a.get("strides", [1]) == [1] and a.get("dilations", [1]) == [1] and a.get("group", 1) == 1
            xp = np.pad(x[0], ((0, 0), (0, 0), (pads[0], pads[1])))
            k = w.shape[2]
            length = xp.shape[2] - k + 1
            cols = np.stack([xp[:, :, t:t + k] for t in range(length)], axis=1)  # [b, L, cin, k]
            y = np.einsum("blck,ock->bol", cols, w) + (x[2][None, :, None] if len(x) > 2 else 0)
        elif node.op_type == "Relu":
            y = np.maximum(x[0], 0)
        elif node.op_type == "ReduceMax":
            y = np.max(x[0], axis=tuple(a["axes"]), keepdims=bool(a.get("keepdims", 1)))
        elif node.op_type == "Gemm":
            b = x[1].T if a.get("transB", 0) else x[1]
            aa = x[0].T if a.get("transA", 0) else x[0]
            y = a.get("alpha", 1.0) * aa @ b + a.get("beta", 1.0) * x[2]
        else:
            raise SystemExit(f"no evaluation for {node.op_type}")
        values[node.output[0]] = y.astype(np.float32)
    return values["logits"]


def write_golden(model, graph_model, path):
    cases = []
    for text, start, end, label in golden_cases.cases():
        ids = encoding.encode(text, start, end)
        cases.append({"text": text, "start": start, "end": end, "label": label, "ids": ids})
    chars = torch.tensor([c["ids"] for c in cases], dtype=torch.int64)
    model.eval()
    with torch.no_grad():
        logits = model(chars).numpy().astype(np.float32)
    reference = run_numpy(graph_model, chars.numpy())
    diff = float(np.max(np.abs(reference - logits)))
    print(f"golden: {len(cases)} cases; NumPy evaluation of the export vs torch: max abs difference {diff:.2e}")
    if diff > 1e-4:
        raise SystemExit("the exported graph does not compute what torch computes")
    right = 0
    for case, row in zip(cases, logits):
        case["logits"] = [float(v) for v in row]
        predicted = LABELS[int(np.argmax(row))]
        right += predicted == case["label"]
        if predicted != case["label"]:
            print(f"  golden case predicted {predicted}, written as {case['label']}: {case['text'][:80]!r}")
    print(f"golden: {right}/{len(cases)} predicted as written")
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"cases": [\n')
        f.write(",\n".join(json.dumps(c, ensure_ascii=False) for c in cases))
        f.write("\n]}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default=os.path.join(HERE, "data"))
    parser.add_argument("--models", default=os.path.join(HERE, "models"))
    parser.add_argument("--golden", default=os.path.join(HERE, "golden.json"))
    parser.add_argument("--epochs", type=int, default=12)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--channels", type=int, default=CHANNELS)
    parser.add_argument("--kernel", type=int, default=KERNEL)
    parser.add_argument("--label-smoothing", type=float, default=0.05)
    parser.add_argument("--weight-decay", type=float, default=1e-4)
    parser.add_argument("--show-errors", type=int, default=25)
    args = parser.parse_args()

    if args.kernel % 2 == 0:
        raise SystemExit("the kernel must be odd so that padding keeps the length")
    print(f"model: embed {EMBED}, conv {args.channels}x{args.kernel}, hidden {HIDDEN}; "
          f"{multiply_adds(args.channels, args.kernel)} multiply-adds per candidate")
    model, figures = train(args)
    onnx_dir = os.path.join(args.models, "secrets", "onnx")
    os.makedirs(onnx_dir, exist_ok=True)
    model_path = os.path.join(onnx_dir, "model_fp32.onnx")
    export(model, model_path)
    graph_model = check_export(model_path)
    with open(os.path.join(onnx_dir, "label2id.json"), "w", encoding="utf-8") as f:
        json.dump(LABEL2ID, f)
        f.write("\n")
    write_golden(model, graph_model, args.golden)
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
