"""Data sets of the sparse benchmarks, made once and cached in
bench/wide/cache/ (not committed).

- ``corpus()``: Debian's package descriptions, as `apt-cache dumpavail`
  lists them on this machine (its Description field: the one-line synopsis
  where no long description is installed), each labelled with its
  Section; the 25 largest sections; an 80/20 split of the packages (seed
  0); scikit-learn's TfidfVectorizer (unigrams and bigrams of words, terms in
  at least 2 training descriptions, sublinear tf) fitted on the training
  part.
- ``synthetic(n, d, nnz_per_row, K)``: rows with nnz_per_row non-zeros at
  uniformly drawn columns, values N(0, 1); weights W (d + 1, K) with the
  reference class's column 0 and the others N(0, scale^2) per feature,
  N(0, 1) for the bias; labels drawn from the softmax of the logits (the
  Gumbel-max trick).
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import numpy as np
import scipy.sparse

CACHE = Path(__file__).resolve().parent / "cache"
SECTIONS = 25


def _packages() -> list[tuple[str, str]]:
    """(description, section) of every package apt knows."""
    text = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True,
                          check=True).stdout
    packages = []
    for paragraph in text.split("\n\n"):
        fields, last = {}, None
        for line in paragraph.splitlines():
            if line.startswith((" ", "\t")) and last:
                fields[last] += "\n" + line.strip()
            elif ":" in line:
                last, value = line.split(":", 1)
                fields[last] = value.strip()
        if "Description" in fields and "Section" in fields:
            section = fields["Section"].rsplit("/", 1)[-1]  # "contrib/net" is net
            packages.append((fields["Description"], section))
    return packages


def corpus():
    """(X_train, y_train, X_test, y_test, section names): CSR float64 tf-idf
    rows and zero-based section indices."""
    path = CACHE / "corpus.npz"
    if not path.exists():
        from sklearn.feature_extraction.text import TfidfVectorizer

        packages = _packages()
        names, counts = np.unique([s for _, s in packages], return_counts=True)
        kept = names[np.argsort(-counts, kind="stable")[:SECTIONS]]
        index = {name: k for k, name in enumerate(kept)}
        texts = [t for t, s in packages if s in index]
        y = np.array([index[s] for t, s in packages if s in index], dtype=np.int64)
        order = np.random.default_rng(0).permutation(len(texts))
        cut = int(0.8 * len(texts))
        train, test = order[:cut], order[cut:]
        vectorizer = TfidfVectorizer(ngram_range=(1, 2), min_df=2, sublinear_tf=True)
        X_train = vectorizer.fit_transform([texts[i] for i in train])
        X_test = vectorizer.transform([texts[i] for i in test])
        CACHE.mkdir(exist_ok=True)
        tmp = path.with_suffix(".tmp.npz")
        np.savez(tmp, y_train=y[train], y_test=y[test], names=kept,
                 **{f"{part}_{key}": value
                    for part, X in (("train", X_train), ("test", X_test))
                    for key, value in (("data", X.data), ("indices", X.indices),
                                       ("indptr", X.indptr), ("shape", np.array(X.shape)))})
        os.replace(tmp, path)
    with np.load(path) as f:
        parts = []
        for part in ("train", "test"):
            X = scipy.sparse.csr_array(
                (f[f"{part}_data"], f[f"{part}_indices"], f[f"{part}_indptr"]),
                shape=tuple(f[f"{part}_shape"]))
            parts.append(X)
        return parts[0], f["y_train"], parts[1], f["y_test"], list(f["names"])


def synthetic(n: int, d: int, nnz_per_row: int, K: int, *, scale: float = 1.0, seed: int = 0,
              cache: bool = True):
    """(X (CSR, float64), y, W (d + 1, K) with W[:, 0] = 0)."""
    path = CACHE / f"synthetic_{n}_{d}_{nnz_per_row}_{K}_{scale}_{seed}.npz"
    if cache and path.exists():
        with np.load(path) as f:
            X = scipy.sparse.csr_array((f["data"], f["indices"], f["indptr"]), shape=(n, d))
            return X, f["y"], f["W"]
    rng = np.random.default_rng(seed)
    # distinct columns per row: of 2 nnz_per_row draws sorted, the repeats
    # pushed past d and cut off (fewer than nnz_per_row distinct ones left is
    # far too unlikely at these sizes, and refused)
    draws = np.sort(rng.integers(0, d, size=(n, 2 * nnz_per_row)), axis=1)
    draws[:, 1:][draws[:, 1:] == draws[:, :-1]] = d
    indices = np.sort(draws, axis=1)[:, :nnz_per_row].astype(np.int32)
    if np.any(indices == d):
        raise ValueError("d is too small for distinct columns by this draw")
    indices.sort(axis=1)
    data = rng.standard_normal((n, nnz_per_row))
    X = scipy.sparse.csr_array(
        (data.ravel(), indices.ravel(), np.arange(0, n * nnz_per_row + 1, nnz_per_row)),
        shape=(n, d))
    W = np.zeros((d + 1, K))
    W[:d, 1:] = scale * rng.standard_normal((d, K - 1))
    W[d, 1:] = rng.standard_normal(K - 1)
    logits = X @ W[:d] + W[d]
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1).astype(np.int64)
    if cache:
        CACHE.mkdir(exist_ok=True)
        tmp = path.with_suffix(".tmp.npz")
        np.savez(tmp, data=X.data, indices=X.indices, indptr=X.indptr, y=y, W=W)
        os.replace(tmp, path)
    return X, y, W
