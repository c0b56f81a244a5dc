class OneLogin_Saml2_Auth:
    def __init__(self, request_data, old_settings=None, custom_base_path=None):
        raise NotImplementedError("stand-in: the contract tests replace it with a fake")
