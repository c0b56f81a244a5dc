from xml.etree import ElementTree

from lxml.etree import XMLSyntaxError


class OneLogin_Saml2_XML:
    @staticmethod
    def to_etree(xml):
        try:
            return ElementTree.fromstring(xml)
        except ElementTree.ParseError as error:
            raise XMLSyntaxError(str(error)) from None

    @staticmethod
    def query(dom, query):
        """The toolkit's XPath query, for the absolute child paths that are asked of it."""
        namespaces = {"samlp": "urn:oasis:names:tc:SAML:2.0:protocol", "saml": "urn:oasis:names:tc:SAML:2.0:assertion"}
        root, *children = query.strip("/").split("/")
        if ElementTree.QName(dom.tag) != ElementTree.QName(namespaces[root.split(":")[0]], root.split(":")[1]):
            return []
        return dom.findall("/".join(children), namespaces) if children else [dom]
