def to_bytes(data):
    return data if isinstance(data, bytes) else data.encode("utf8")
