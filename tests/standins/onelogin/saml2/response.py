class OneLogin_Saml2_Response:
    def __init__(self, settings, response):
        raise NotImplementedError("stand-in: the contract tests replace it with a fake")
