"""The model file layout transcribed independently of the package, for tests
that craft files: a file split into its header (a dict) and its data, put
back together with a correct header checksum, and a plain CRC-32C.

    magic b"\\x89VELTOR\\n" | header length H (uint64 LE) | CRC-32C of the
    header (uint32 LE) | H bytes of JSON, space-padded so that 20 + H is a
    multiple of 64 | data
"""

import json
import struct

MAGIC = b"\x89VELTOR\n"
PREAMBLE = struct.Struct("<8sQI")


def _crc32c_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_TABLE = _crc32c_table()


def crc32c(data, crc=0):
    """CRC-32C (Castagnoli, reflected), byte by byte, continuing from `crc`."""
    crc ^= 0xFFFFFFFF
    for byte in bytes(data):
        crc = (crc >> 8) ^ _TABLE[(crc ^ byte) & 0xFF]
    return crc ^ 0xFFFFFFFF


def read_parts(path):
    """(header, data) of a well-formed file."""
    with open(path, "rb") as f:
        raw = f.read()
    magic, length, crc = PREAMBLE.unpack_from(raw)
    assert magic == MAGIC
    text = raw[PREAMBLE.size : PREAMBLE.size + length]
    assert crc32c(text) == crc
    return json.loads(text), raw[PREAMBLE.size + length :]


def header_bytes(text):
    """The preamble and the header text (bytes), padded, with its checksum."""
    padded = -(-(PREAMBLE.size + len(text)) // 64) * 64 - PREAMBLE.size
    text += b" " * (padded - len(text))
    return PREAMBLE.pack(MAGIC, len(text), crc32c(text)) + text


def write_parts(path, header, data):
    """Writes `header` (a dict, or the JSON text itself as bytes) and `data`
    as a file whose header checksum is right."""
    text = header if isinstance(header, bytes) else json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(header_bytes(text) + data)


def entries(header):
    return header["record"] + ((header["estimator"] or {}).get("arrays") or [])


def entry(header, key):
    return next(e for e in entries(header) if e["key"] == key)


def replace_data(header, data, key, new):
    """`data` with the bytes of entry `key` replaced by `new` (same length)
    and the entry's checksum updated in `header`."""
    e = entry(header, key)
    assert len(new) == e["nbytes"]
    e["crc32c"] = crc32c(new)
    return data[: e["offset"]] + new + data[e["offset"] + e["nbytes"] :]
