#include "quarvel/auth/lxml_tree.h"

namespace quarvel {
namespace {

// lxml.etree._Element's C layout, which lxml publishes (struct LxmlElement of
// its etree.h) and python-xmlsec reads too.
struct LxmlElement {
    PyObject_HEAD
    PyObject *document;
    xmlNode *c_node;
    PyObject *tag;
};

// Borrowed from lxml.etree, which stays loaded for the life of the process.
PyTypeObject *lxml_element_type = nullptr;

// A value of text nodes only, which is how libxml2 leaves an attribute where
// no DTD declares entities: their contents, joined; nothing for any other.
std::optional<std::string> text_only_value(const xmlAttr *attribute) {
    std::string value;
    for (const xmlNode *child = attribute->children; child != nullptr; child = child->next) {
        if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) {
            return std::nullopt;
        }
        value += xml_text(child->content);
    }
    return value;
}

// The children lxml makes elements of, and so counts and indexes.
bool is_lxml_child(const xmlNode *node) {
    return node->type == XML_ELEMENT_NODE || node->type == XML_COMMENT_NODE || node->type == XML_ENTITY_REF_NODE ||
           node->type == XML_PI_NODE;
}

}  // namespace

void load_lxml_tree_api() {
    py::object element_type = import_name("lxml.etree", "_Element");
    auto *type = reinterpret_cast<PyTypeObject *>(element_type.ptr());
    // A class of Python (the tests' stand-in lxml) has no nodes beneath it:
    // element_node refuses its instances. lxml's own is a static type.
    if (!PyType_Check(type) || (type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        return;
    }
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(LxmlElement))) {
        raise_error(PyExc_ImportError, py::str("lxml.etree._Element is not laid out as lxml publishes it"));
    }
    lxml_element_type = type;
}

const xmlNode *element_node(py::handle element) {
    if (lxml_element_type == nullptr || !PyObject_TypeCheck(element.ptr(), lxml_element_type)) {
        raise_error(PyExc_TypeError, py::str("an lxml element is expected"));
    }
    const xmlNode *node = reinterpret_cast<LxmlElement *>(element.ptr())->c_node;
    if (node == nullptr) {
        raise_error(PyExc_AssertionError, py::str("invalid Element proxy"));  // as lxml says of one
    }
    return node;
}

std::optional<std::string> attribute_of(const xmlNode *element, std::string_view name) {
    for (const xmlAttr *attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
        if (attribute->ns != nullptr || xml_text(attribute->name) != name) {
            continue;
        }
        std::optional<std::string> value = text_only_value(attribute);
        if (!value) {
            // Only a DTD's entities leave a reference in a value, and no
            // message with a DTD is parsed.
            raise_value_error(py::str("an attribute's value holds an entity reference"));
        }
        return value;
    }
    return std::nullopt;
}

std::string text_content(const xmlNode *element) {
    std::string text;
    std::vector<const xmlNode *> pending{element};
    while (!pending.empty()) {
        const xmlNode *node = pending.back();
        pending.pop_back();
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            text += xml_text(node->content);
        } else if (node->type == XML_ELEMENT_NODE) {
            const std::size_t first_child = pending.size();
            for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
                pending.push_back(child);
            }
            std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_child), pending.end());
        }
    }
    return text;
}

bool has_qualified_attribute(const xmlNode *element) {
    for (const xmlAttr *attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
        if (attribute->ns != nullptr) {
            return true;
        }
    }
    return false;
}

std::size_t lxml_length(const xmlNode *element) {
    std::size_t length = 0;
    for (const xmlNode *child = element->children; child != nullptr; child = child->next) {
        length += is_lxml_child(child);
    }
    return length;
}

py::object element_object(py::handle ancestor, const xmlNode *node) {
    const xmlNode *top = element_node(ancestor);
    std::vector<Py_ssize_t> path;  // from `node` up
    for (const xmlNode *at = node; at != top; at = at->parent) {
        if (at == nullptr || at->type != XML_ELEMENT_NODE) {
            raise_error(PyExc_RuntimeError, py::str("the element is not below the one given"));
        }
        Py_ssize_t index = 0;
        for (const xmlNode *sibling = at->prev; sibling != nullptr; sibling = sibling->prev) {
            index += is_lxml_child(sibling);
        }
        path.push_back(index);
    }
    py::object element = py::reinterpret_borrow<py::object>(ancestor);
    for (auto index = path.rbegin(); index != path.rend(); ++index) {
        element = steal_or_throw(PySequence_GetItem(element.ptr(), *index));
    }
    return element;
}

std::vector<const xmlNode *> children_named(const xmlNode *element, std::string_view space, std::string_view local) {
    std::vector<const xmlNode *> found;
    for (const xmlNode *child : ChildElements(element)) {
        if (is_named(child, space, local)) {
            found.push_back(child);
        }
    }
    return found;
}

py::list tree_reading(py::handle root) {
    py::list reading;
    first_element_where(element_node(root), [&](const xmlNode *element) {
        const XmlName name = name_of(element);
        py::dict attributes;
        for (const xmlAttr *attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
            if (attribute->ns == nullptr) {
                const std::string_view attribute_name = xml_text(attribute->name);
                attributes[py::str(std::string(attribute_name))] = py::str(*attribute_of(element, attribute_name));
            }
        }
        reading.append(py::make_tuple(py::str(std::string(name.space)), py::str(std::string(name.local)), attributes,
                                      has_qualified_attribute(element), lxml_length(element),
                                      element_object(root, element), py::str(text_content(element))));
        return false;
    });
    return reading;
}

}  // namespace quarvel
