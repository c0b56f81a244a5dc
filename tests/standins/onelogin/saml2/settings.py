class OneLogin_Saml2_Settings:
    def __init__(self, settings=None, custom_base_path=None, sp_validation_only=False):
        raise NotImplementedError("stand-in: the contract tests replace it with a fake")
