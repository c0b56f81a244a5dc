from xml.etree import ElementTree


class OneLogin_Saml2_XML:
    @staticmethod
    def to_etree(xml):
        return ElementTree.fromstring(xml)
