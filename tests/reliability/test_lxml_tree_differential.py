"""The response guard's reading of lxml's trees (the libxml2 nodes beneath
the elements) against lxml's own API, on documents drawn from what a
posted message may hold: namespaces declared, redeclared and undeclared,
qualified and plain attributes with references in their values, text,
CDATA sections, comments and processing instructions; each parsed by the
toolkit's own parser (which leaves comments and processing instructions
out) and by one that keeps them."""
import lxml.etree
from hypothesis import HealthCheck, given, settings, strategies as st
from onelogin.saml2.xml_utils import OneLogin_Saml2_XML

from quarvel.auth import saml

FUZZ = settings(max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])

PREFIXES = st.sampled_from([None, "a", "b"])
LOCAL_NAMES = st.sampled_from(["e", "Assertion", "KeyInfo", "x.y", "_z"])
VALUES = st.lists(st.sampled_from(["v", " ", "&amp;", "&lt;", "&#65;", "&#x263A;", "&quot;", "\u00e9", ""]),
                  max_size=4).map("".join)
URIS = st.sampled_from(["urn:a", "urn:b", "http://www.w3.org/2000/09/xmldsig#", "urn:x&amp;y"])


@st.composite
def element(draw, depth=0):
    prefix = draw(PREFIXES)
    name = (prefix + ":" if prefix else "") + draw(LOCAL_NAMES)
    # Every prefix used is declared here, so that any document parses.
    declarations = {p: draw(URIS) for p in ("a", "b")}
    default = draw(st.sampled_from([None, "", "urn:d"]))
    attributes = ['xmlns:{}="{}"'.format(p, uri) for p, uri in declarations.items()]
    if default is not None:
        attributes.append('xmlns="{}"'.format(default))
    for number, attribute_prefix in enumerate(draw(st.lists(st.sampled_from([None, "a", "b", "xml"]), max_size=4))):
        attribute_name = ("{}:".format(attribute_prefix) if attribute_prefix else "") + "n{}".format(number)
        attributes.append('{}="{}"'.format(attribute_name, draw(VALUES)))
    children = []
    for _ in range(draw(st.integers(0, 3 if depth < 3 else 0))):
        kind = draw(st.integers(0, 4))
        children.append(draw(element(depth + 1)) if kind == 0 else
                        draw(st.sampled_from(["text", " ", "&amp;x", "&#x10FFFF;"])) if kind == 1 else
                        "<![CDATA[<c>&amp;]]>" if kind == 2 else "<!-- c -->" if kind == 3 else "<?pi d?>")
    return "<{} {}>{}</{}>".format(name, " ".join(attributes), "".join(children), name)


def lxml_reading(root):
    reading = []
    for node in root.iter(lxml.etree.Element):
        name = lxml.etree.QName(node)
        reading.append((name.namespace or "", name.localname,
                        {key: node.get(key) for key in node.attrib if not key.startswith("{")},
                        any(key.startswith("{") for key in node.attrib), len(node), node,
                        "".join(node.xpath("descendant::text()"))))
    return reading


@FUZZ
@given(element())
def test_the_guard_reads_a_tree_as_lxml_does(document):
    for root in (OneLogin_Saml2_XML.to_etree(document.encode()),
                 lxml.etree.fromstring(document.encode(), lxml.etree.XMLParser(resolve_entities=False))):
        expected = lxml_reading(root)  # its proxies live on: the tree's reading must reach the same ones
        assert saml._read_tree(root) == expected
