// lxml's elements read through the libxml2 nodes beneath them. The response
// guard visits every element of a posted document; through lxml's Python
// API each visit makes a proxy object and a "{namespace}local" string per
// element and per attribute read, which came to most of the guard's own time.
// Only the nodes' fields are read, and only while the GIL is held and the
// document is referenced: nothing of libxml2 is called, so the module works
// with whichever libxml2 the installed lxml carries, on the ground that the
// layout of xmlNode, xmlAttr, xmlNs and xmlDoc read here has stayed libxml2's
// public ABI since 2.0.
#pragma once

#include "quarvel/interop.h"

#include <libxml/tree.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

struct XmlName {
    std::string_view space;  // empty for no namespace
    std::string_view local;
};

// Looks up lxml's element type, once, when the module loads; ImportError for
// an lxml whose elements are not laid out as lxml publishes them.
void load_lxml_tree_api();

// The libxml2 element beneath an lxml element (lxml.etree._Element or a
// subclass, the toolkit's RestrictedElement among them); TypeError for
// anything else. Valid while the element's document lives.
const xmlNode *element_node(py::handle element);

inline std::string_view xml_text(const xmlChar *text) {
    return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char *>(text));
}

// The name lxml's tag spells "{namespace}local".
inline XmlName name_of(const xmlNode *element) {
    return {element->ns == nullptr ? std::string_view() : xml_text(element->ns->href), xml_text(element->name)};
}

// False for anything but an element: a parent may be the document itself.
inline bool is_named(const xmlNode *element, std::string_view space, std::string_view local) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE) {
        return false;
    }
    const XmlName name = name_of(element);
    return name.space == space && name.local == local;
}

// The value lxml's element.get(name) gives: of the first attribute in no
// namespace called `name`; nothing when there is none. ValueError for a
// value holding an entity reference, which a tree parsed without a DTD
// never has.
std::optional<std::string> attribute_of(const xmlNode *element, std::string_view name);

// The text of the element and its descendants, joined in document order, as
// libxml2's xmlNodeGetContent gives it.
std::string text_content(const xmlNode *element);

// Whether any attribute of the element is in a namespace ("x:URI", "xml:base").
bool has_qualified_attribute(const xmlNode *element);

// What len(element) counts: its children that lxml makes elements of
// (elements, comments, processing instructions, entity references).
std::size_t lxml_length(const xmlNode *element);

// `node` if it is an element, else the first element among its following
// siblings; nothing when there is none.
inline const xmlNode *element_from(const xmlNode *node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) {
        node = node->next;
    }
    return node;
}

// The element children of an element, in document order: what iterating
// the toolkit's RestrictedElement gives, which leaves the rest out.
class ChildElements {
  public:
    class iterator {
      public:
        explicit iterator(const xmlNode *node) : node_(element_from(node)) {}
        const xmlNode *operator*() const { return node_; }
        iterator &operator++() {
            node_ = element_from(node_->next);
            return *this;
        }
        bool operator!=(const iterator &other) const { return node_ != other.node_; }

      private:
        const xmlNode *node_;
    };

    explicit ChildElements(const xmlNode *parent) : parent_(parent) {}
    iterator begin() const { return iterator(parent_->children); }
    iterator end() const { return iterator(nullptr); }

  private:
    const xmlNode *parent_;
};

std::vector<const xmlNode *> children_named(const xmlNode *element, std::string_view space, std::string_view local);

// What the readings above make of every element of `root`'s tree, in
// document order, for the module's _read_tree: (namespace, local name,
// attributes of no namespace, whether any other has one, len, the lxml
// element reached from `root`, text content).
py::list tree_reading(py::handle root);

// The first element, in document order, of `root` and its descendants for
// which `wanted` is true; nothing when there is none.
template <typename Wanted>
const xmlNode *first_element_where(const xmlNode *root, Wanted wanted) {
    std::vector<const xmlNode *> pending{root};
    while (!pending.empty()) {
        const xmlNode *element = pending.back();
        pending.pop_back();
        if (wanted(element)) {
            return element;
        }
        const std::size_t first_child = pending.size();
        for (const xmlNode *child : ChildElements(element)) {
            pending.push_back(child);
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_child), pending.end());
    }
    return nullptr;
}

// The lxml element of `node`, reached from `ancestor` (an lxml element that
// is `node` or holds it) by the index lxml gives each child on the way down.
py::object element_object(py::handle ancestor, const xmlNode *node);

}  // namespace quarvel
