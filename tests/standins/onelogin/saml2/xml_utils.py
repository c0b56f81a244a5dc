from xml.etree import ElementTree

from lxml.etree import XMLSyntaxError


class OneLogin_Saml2_XML:
    @staticmethod
    def to_etree(xml):
        try:
            return ElementTree.fromstring(xml)
        except ElementTree.ParseError as error:
            raise XMLSyntaxError(str(error)) from None
