class DTDForbidden(ValueError):
    pass


class EntitiesForbidden(ValueError):
    pass
