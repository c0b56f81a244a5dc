class XMLSyntaxError(SyntaxError):
    pass


class _Element:
    pass


def tostring(element):
    raise NotImplementedError("stand-in")


class XPathError(Exception):
    pass


class XPath:
    def __init__(self, path, namespaces=None):
        raise NotImplementedError("stand-in")


class QName:
    def __init__(self, element):
        raise NotImplementedError("stand-in")


def fromstring(text, parser=None):
    raise NotImplementedError("stand-in")
