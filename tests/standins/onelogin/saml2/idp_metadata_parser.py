class OneLogin_Saml2_IdPMetadataParser:
    @staticmethod
    def parse(idp_metadata, required_sso_binding=None, required_slo_binding=None, entity_id=None):
        raise NotImplementedError("stand-in")
