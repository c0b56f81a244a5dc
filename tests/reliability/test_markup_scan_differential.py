"""The markup scan against libxml2 itself (through lxml), on documents drawn
from a grammar of what XML's syntax offers (declarations, comments,
processing instructions, CDATA sections, references, attribute values in
either quote, every white space) mixed with crowded tags, nested namespace
declarations and wide elements, and on the same documents with a few bytes
changed. What the scan lets through, libxml2 reads without an error, so
token for token as the scan did; what libxml2 reads, the scan counts no
lower than lxml's tree shows, and refuses only for a limit that tree
exceeds."""
import lxml.etree
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from quarvel.auth import saml

FUZZ = settings(max_examples=400, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])

MAX_ATTRIBUTES, MAX_IN_SCOPE, C14N_BUDGET = 256, 128, saml.DEFAULT_C14N_WORK_BUDGET
CROWDED = "an element has more than 256 attributes"
IN_SCOPE = "an element has more than 128 namespace declarations in scope"
COSTLY = "its elements, their nesting and namespace declarations would make canonicalization too costly"
DOCTYPE = "it has a DOCTYPE"
LIMITS = {CROWDED, IN_SCOPE, COSTLY}

BLANKS = st.text(alphabet=" \t\r\n", max_size=3)
SOME_BLANKS = st.text(alphabet=" \t\r\n", min_size=1, max_size=3)
NAMES = st.sampled_from(["a", "b", "_x", "a.b", "a-b", "A1", "xmlfoo", "saml", "Assertion"])
# What comments, processing instructions and CDATA sections hold: every
# character that ends or looks like markup.
MARKUP_TEXT = st.text(alphabet="<>?!-[]&;'\"=/ \t\r\nxa\u00e9\u20ac", max_size=12)
REFERENCES = st.sampled_from(["&lt;", "&gt;", "&amp;", "&apos;", "&quot;", "&#60;", "&#x3C;", "&#x10FFFF;", "&#9;"])


def parser():
    return lxml.etree.XMLParser(resolve_entities=False, no_network=True)


def comment(draw):
    text = draw(MARKUP_TEXT)
    while "--" in text:
        text = text.replace("--", "- -")
    return "<!--" + (text + " " if text.endswith("-") else text) + "-->"


def processing_instruction(draw):
    target = draw(st.sampled_from(["x", "php", "xml-stylesheet", "a.b", "xmlx"]))
    text = draw(MARKUP_TEXT).replace("?>", "? >")
    return "<?" + target + (draw(SOME_BLANKS) + text if text or draw(st.booleans()) else "") + "?>"


def misc(draw):
    parts = []
    for _ in range(draw(st.integers(0, 3))):
        kind = draw(st.integers(0, 2))
        parts.append(draw(BLANKS) if kind == 0 else comment(draw) if kind == 1 else processing_instruction(draw))
    return "".join(parts)


def character_data(draw):
    # "]" only before another character: "]]>" is not allowed in text
    text = draw(st.text(alphabet="ab >\t\r\n'\"=?!-/\u00e9\u20ac", max_size=6))
    return text + ("]x" if draw(st.booleans()) else "")


def attribute_value(draw):
    quote = draw(st.sampled_from(["'", '"']))
    parts = draw(st.lists(st.one_of(st.text(alphabet="ab >/?!-=\t\u00e9'\"", max_size=4), REFERENCES), max_size=4))
    return quote + "".join(parts).replace(quote, "&#%d;" % ord(quote)) + quote


class Drawn:
    """One document's elements, drawn with namespace prefixes unique in it,
    so that lxml's nsmap counts every declaration in scope."""

    def __init__(self, draw):
        self.draw = draw
        self.next_prefix = 0

    def declarations(self):
        wide = self.draw(st.integers(0, 5)) == 0
        count = self.draw(st.integers(20, 70) if wide else st.integers(0, 3))
        prefixes = ["p%d" % (self.next_prefix + n) for n in range(count)]
        self.next_prefix += count
        return prefixes

    def start_tag(self, name, prefixes, default):
        draw = self.draw
        crowded = draw(st.integers(0, 30)) == 0
        names = ["a%d" % n for n in range(draw(st.integers(250, 262) if crowded else st.integers(0, 3)))]
        attributes = [(" xmlns:%s" % prefix, '"urn:%s"' % prefix) for prefix in prefixes]
        if default:
            attributes.append((" xmlns", "'urn:default'"))
        attributes += [(" " + attribute, attribute_value(draw)) for attribute in names]
        body = "".join(space + draw(BLANKS) + "=" + draw(BLANKS) + value for space, value in attributes)
        return "<" + name + body + draw(BLANKS)

    def element(self, depth, in_scope):
        """An element `depth` deep, where the prefixes `in_scope` (and
        "#default", once the default namespace is) are declared."""
        draw = self.draw
        prefixes = self.declarations()
        default = "#default" not in in_scope and draw(st.integers(0, 8)) == 0
        scope = in_scope + prefixes + (["#default"] if default else [])
        bound = [prefix for prefix in scope if prefix != "#default"]
        prefix = draw(st.sampled_from(bound)) + ":" if bound and draw(st.booleans()) else ""
        name = prefix + draw(NAMES)
        start = self.start_tag(name, prefixes, default)
        if depth > 4 or draw(st.integers(0, 3)) == 0:
            return start + "/>"
        return start + ">" + self.content(depth + 1, scope) + "</" + name + draw(BLANKS) + ">"

    def tower(self):
        """Elements nested a few deep, each declaring dozens of namespaces,
        over many leaves: what makes canonicalization costly."""
        draw = self.draw
        levels = draw(st.integers(1, 6))
        starts = []
        for _ in range(levels):
            prefixes = ["p%d" % (self.next_prefix + n) for n in range(draw(st.integers(10, 50)))]
            self.next_prefix += len(prefixes)
            starts.append(self.start_tag("t", prefixes, False) + ">")
        return "".join(starts) + "<w/>" * draw(st.integers(0, 400)) + "</t>" * levels

    def content(self, depth, scope):
        draw = self.draw
        parts = []
        for _ in range(draw(st.integers(0, 4))):
            kind = draw(st.integers(0, 8))
            if kind == 8:
                parts.append(self.tower())
            elif kind == 0:
                parts.append(self.element(depth, scope))
            elif kind == 1:
                wide = draw(st.integers(1, 300))  # many siblings: canonicalization's cost is per element
                parts.append("<w/>" * wide)
            elif kind == 2:
                parts.append(comment(draw))
            elif kind == 3:
                parts.append(processing_instruction(draw))
            elif kind == 4:
                parts.append("<![CDATA[" + draw(MARKUP_TEXT).replace("]]>", "]] >") + "]]>")
            elif kind == 5:
                parts.append(draw(REFERENCES))
            else:
                parts.append(character_data(draw))
        return "".join(parts)


@st.composite
def documents(draw):
    """(bytes of a well-formed document, whether it has a DOCTYPE)."""
    declaration = ""
    encoding = "utf-8"
    if draw(st.booleans()):
        encoding = draw(st.sampled_from(["UTF-8", "utf-8", "ISO-8859-1", "US-ASCII"]))
        quote = draw(st.sampled_from(["'", '"']))
        declaration = "<?xml version=%s1.0%s" % (quote, quote)
        if draw(st.booleans()):
            declaration += draw(SOME_BLANKS) + "encoding" + draw(BLANKS) + "=" + draw(BLANKS) + quote + encoding + quote
        else:
            encoding = "utf-8"
        if draw(st.booleans()):
            declaration += " standalone=%s%s%s" % (quote, draw(st.sampled_from(["yes", "no"])), quote)
        declaration += draw(BLANKS) + "?>"
    doctype = draw(st.integers(0, 10)) == 0
    text = declaration + misc(draw) + ("<!DOCTYPE r>" + misc(draw) if doctype else "") + Drawn(draw).element(
        1, []) + misc(draw)
    if encoding.upper() == "US-ASCII":
        text = text.encode("ascii", "xmlcharrefreplace").decode()
    return text.encode("latin-1" if encoding.upper() == "ISO-8859-1" else "utf-8", "xmlcharrefreplace"), doctype


CHANGES = [b"<", b">", b"-", b"--", b"?", b"!", b"'", b'"', b"&", b";", b"]]>", b"<!--", b"-->", b"<!-->", b"<?",
           b"?>", b"<![CDATA[", b"=", b" ", b"/", b"</", b"<x", b"\xef\xbf\xbf", b"\xe9", b"\x00", b"\x01", b"x",
           b"<!DOCTYPE x>", b"&x;", b"&#0;", b"\r"]


@st.composite
def changed_documents(draw):
    """A drawn document with a few bytes inserted, removed or repeated."""
    data = bytearray(draw(documents())[0])
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(data)))
        action = draw(st.integers(0, 2))
        if action == 0:
            data[at:at] = draw(st.sampled_from(CHANGES))
        elif action == 1:
            del data[at:at + draw(st.integers(1, 4))]
        else:
            data[at:at] = data[at:at + draw(st.integers(1, 12))]
    return bytes(data)


def tree_counts(root):
    """What lxml's tree shows of the counts the scan bounds, and the
    canonicalization work the scan reckons for it."""
    elements = most_attributes = most_in_scope = work = 0
    for element in root.iter(tag=lxml.etree.Element):
        depth = sum(1 for _ in element.iterancestors()) + 1
        parent = element.getparent()
        declared = len(element.nsmap) - (len(parent.nsmap) if parent is not None else 0)
        elements += 1
        most_attributes = max(most_attributes, len(element.attrib) + declared)
        most_in_scope = max(most_in_scope, len(element.nsmap))
        work += 32 + (len(element.nsmap) + 10) * (len(element.nsmap) + 2 * depth) + (
            len(element.attrib) + declared) * (100 + 2 * depth)
    return {"elements": elements, "most_attributes": most_attributes, "most_namespaces_in_scope": most_in_scope,
            "c14n_work": work}


def exceeded(counts):
    return {CROWDED: counts["most_attributes"] > MAX_ATTRIBUTES,
            IN_SCOPE: counts["most_namespaces_in_scope"] > MAX_IN_SCOPE,
            COSTLY: counts["c14n_work"] > C14N_BUDGET}


@FUZZ
@given(documents())
def test_documents_libxml2_reads_are_counted_as_it_reads_them(drawn):
    data, has_doctype = drawn
    root = lxml.etree.fromstring(data, parser())  # the grammar draws only well-formed documents
    scan, tree = saml._scan_markup(data), tree_counts(root)
    if has_doctype:
        assert scan["refused"] == DOCTYPE
        return
    limits = exceeded(tree)
    if scan["refused"] is None:
        assert not any(limits.values())
        assert {key: scan[key] for key in tree} == tree
    else:
        assert scan["refused"] in LIMITS and limits[scan["refused"]], scan


@FUZZ
@given(changed_documents())
def test_what_the_scan_passes_libxml2_reads_without_an_error(data):
    scan, reader = saml._scan_markup(data), parser()
    try:
        root = lxml.etree.fromstring(data, reader)
    except lxml.etree.XMLSyntaxError as error:
        # Warnings and namespace errors (a prefix undeclared, a URI that is
        # none) leave libxml2's reading of the tokens as it was.
        harmless = all(entry.level == lxml.etree.ErrorLevels.WARNING or
                       entry.domain == lxml.etree.ErrorDomains.NAMESPACE for entry in reader.error_log)
        assert scan["refused"] is not None or harmless, (scan, [(entry.domain_name, entry.type_name) for entry in reader.error_log])
        return
    if scan["refused"] is None:
        tree = tree_counts(root)
        assert all(scan[key] >= tree[key] for key in tree), (scan, tree)


@FUZZ
@given(st.data())
def test_element_content_is_read_as_inside_its_element(data):
    """Content, as a decrypted assertion is, parsed inside an element that
    declares a namespace of its own."""
    content = Drawn(data.draw).content(2, ["ctx"]).encode()
    scan = saml._scan_markup(content, content=True)
    root = lxml.etree.fromstring(b'<ctx:w xmlns:ctx="urn:ctx">' + content + b"</ctx:w>", parser())
    inside = [element for element in root.iter(tag=lxml.etree.Element)][1:]
    attributes = [len(element.attrib) + len(element.nsmap) - len(element.getparent().nsmap) for element in inside]
    limits = {CROWDED: max(attributes, default=0) > MAX_ATTRIBUTES,
              IN_SCOPE: max((len(element.nsmap) - 1 for element in inside), default=0) > MAX_IN_SCOPE}
    if scan["refused"] is None:
        assert not any(limits.values())
        assert (scan["elements"], scan["most_attributes"], scan["most_namespaces_in_scope"]) == (
            len(inside), max(attributes, default=0), max((len(element.nsmap) - 1 for element in inside), default=0))
    else:
        assert scan["refused"] == COSTLY or limits.get(scan["refused"]), scan


@pytest.mark.parametrize("data, refused", [
    (b"<r><!--><?x --><x a='' b=''/>?></r>", None),
    (b"<r><!---><?x --><x/>?></r>", None),
    (b"<r><!-- a --->x</r>", 'it is not well-formed XML: a comment holds "--" (byte 10)'),
    (b"<r><!-- \xef\xbf\xbf --><x/></r>", "it is not well-formed XML: it holds a character that XML does not allow "
                                          "(byte 8)"),
    (b"<r>\x01</r>", "it is not well-formed XML: it holds a control character (byte 3)"),
    (b"<\xc3\xa9/>", "it is not well-formed XML: a name is expected (byte 1)"),
    (b"<?xml version='1.0' encoding='UTF-7'?><r/>", "it is not XML in UTF-8 or an ASCII-compatible encoding"),
    (b"<?xml version='1.0' encoding='US-ASCII'?><r>\xc3\xa9</r>",
     "it is not XML in UTF-8 or an ASCII-compatible encoding"),
    (b"\xff\xfe<\x00r\x00/\x00>\x00", "it is not XML in UTF-8 or an ASCII-compatible encoding"),
    (b"<r><?xml version='1.0'?></r>", "it is not well-formed XML: an XML declaration that is not at the start "
                                      "(byte 8)"),
    (b"<r>&x;</r>", "it is not well-formed XML: an entity reference other than the predefined ones (byte 5)"),
    (b"<r a='<'/>", 'it is not well-formed XML: an attribute value holds "<" (byte 6)'),
    (b"<r/><r/>", "it is not well-formed XML: a second root element (byte 4)"),
    (b"<r a='' b=\"\" a=''/>", "it is not well-formed XML: a tag has an attribute twice (byte 19)"),
    (b"<x>" * 257 + b"</x>" * 257, "it is not well-formed XML: elements are nested more than 256 deep (byte 771)"),
], ids=["comment opened by <!-->", "comment opened by <!--->", "comment ending --->", "noncharacter",
        "control character", "non-ASCII name", "utf-7", "ascii declared, utf-8 sent", "utf-16",
        "declaration inside", "undeclared entity", "< in an attribute value", "two roots", "attribute twice",
        "too deep"])
def test_fixed_readings(data, refused):
    assert saml._scan_markup(data)["refused"] == refused
    if refused is None:
        lxml.etree.fromstring(data, parser())


def test_check_markup_raises_the_refusal_of_its_subject():
    saml.check_markup(b"<r/>", "SAML Response")
    with pytest.raises(ValueError, match=r"^SAML Response refused: it has a DOCTYPE$"):
        saml.check_markup(b"<!DOCTYPE r><r/>", "SAML Response")
    with pytest.raises(ValueError, match="would make canonicalization too costly"):
        saml.check_markup(b"<r>" + b"<x/>" * 100, "SAML Response", c14n_work_budget=1000)
    with pytest.raises(TypeError):
        saml.check_markup("<r/>", "SAML Response")
