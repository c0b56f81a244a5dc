class XMLSyntaxError(SyntaxError):
    pass


class _Element:
    pass


def tostring(element):
    raise NotImplementedError("stand-in")
