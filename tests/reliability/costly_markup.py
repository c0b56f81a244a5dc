"""Markup that would cost libxml2's parser or canonicalization seconds to
minutes within the size limit, and the places it can hide: each is bytes,
since lxml would not write most of it."""
import itertools
import string


def inside_root(xml, markup):
    """`xml` with `markup` just before its root element's end tag."""
    end = xml.rindex(b"</")
    return xml[:end] + markup + xml[end:]


def behind_comment(markup, opener=b"<!-->"):
    """`markup` after a comment that ends inside what looks like a
    processing instruction to a reader that ends comments one byte early."""
    return opener + b"<?x -->" + markup + b"?>"


def crowded_tag(attributes=20_000):
    names = itertools.islice(itertools.product(string.ascii_letters, repeat=3), attributes)
    return b"<x" + "".join(" {}=''".format("".join(name)) for name in names).encode() + b"/>"


def declarations(count, first=0):
    return b"".join(b' xmlns:n%d="urn:n%d"' % (n, n) for n in range(first, first + count))


def nested_namespaces(depth, count, inner=b""):
    """`depth` nested elements around `inner`, each declaring `count`
    namespaces of its own."""
    starts = b"".join(b"<x" + declarations(count, level * count) + b">" for level in range(depth))
    return starts + inner + b"</x>" * depth


def namespaced_siblings(elements, count):
    """`elements` sibling elements, each declaring the same `count` namespaces."""
    return (b"<x" + declarations(count) + b"/>") * elements


# For the rows of the hostile tables: (name, markup, the refusal's reason).
CROWDED = "an element has more than 256 attributes"
IN_SCOPE = "an element has more than 128 namespace declarations in scope"
COSTLY_C14N = "its elements, their nesting and namespace declarations would make canonicalization too costly"
HIDDEN = [
    ("crowded tag behind <!-->", behind_comment(crowded_tag()), CROWDED),
    ("crowded tag behind <!--->", behind_comment(crowded_tag(), b"<!--->"), CROWDED),
    ("namespace bomb behind <!-->", behind_comment(nested_namespaces(200, 40)), IN_SCOPE),
    ("doctype behind <!-->", behind_comment(b"<!DOCTYPE x [<!ENTITY a 'a'>]>"), "it has a DOCTYPE"),
    ("crowded tag after a noncharacter in a comment", b"<!-- \xef\xbf\xbf -->" + crowded_tag(),
     "it is not well-formed XML: it holds a character that XML does not allow"),
    ("namespaces on many elements", namespaced_siblings(220, 120), COSTLY_C14N),
    ("deep nesting in many namespaces", nested_namespaces(1, 60, nested_namespaces(240, 0)), COSTLY_C14N),
    # libxmlsec's node set for an enveloped signature walks up from every attribute.
    ("crowded tags deep down", nested_namespaces(160, 0, crowded_tag(256) * 100), COSTLY_C14N),
]
