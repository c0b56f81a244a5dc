class OneLogin_Saml2_Logout_Request:
    def __init__(self, settings, request=None, name_id=None, session_index=None, nq=None, name_id_format=None,
                 spnq=None):
        raise NotImplementedError("stand-in: the contract tests replace it with a fake")
