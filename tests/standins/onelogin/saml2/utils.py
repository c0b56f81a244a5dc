import base64


class OneLogin_Saml2_Utils:
    @staticmethod
    def b64decode(data):
        return base64.b64decode(data)

    @staticmethod
    def get_self_url(request_data):
        raise NotImplementedError("stand-in: the contract tests replace it with a fake")
