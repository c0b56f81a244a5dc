class OneLogin_Saml2_Error(Exception):
    def __init__(self, message, code=0, errors=None):
        if errors is not None:
            message = message % errors
        Exception.__init__(self, message)
        self.code = code


class OneLogin_Saml2_ValidationError(Exception):
    def __init__(self, message, code=0, errors=None):
        if errors is not None:
            message = message % errors
        Exception.__init__(self, message)
        self.code = code
