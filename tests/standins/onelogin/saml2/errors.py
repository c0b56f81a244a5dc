class _MessageError(Exception):
    def __init__(self, message, code=0, errors=None):
        if errors is not None:
            message = message % errors
        Exception.__init__(self, message)
        self.code = code


# Siblings, as in the toolkit: neither is a subclass of the other.
class OneLogin_Saml2_Error(_MessageError):
    pass


class OneLogin_Saml2_ValidationError(_MessageError):
    pass
