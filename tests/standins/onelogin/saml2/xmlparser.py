class DTDForbidden(ValueError):
    pass


class EntitiesForbidden(ValueError):
    pass


def getDefaultParser():
    raise NotImplementedError("stand-in")


def check_docinfo(elementtree, forbid_dtd=False, forbid_entities=True):
    raise NotImplementedError("stand-in")
