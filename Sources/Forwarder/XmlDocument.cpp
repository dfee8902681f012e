#include "XmlDocument.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// Parser options: no network, no error printing (errors are collected below), and none of
// the options that substitute entities, load DTDs or lift the size and expansion limits.
constexpr int parseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Refuses every external resource (DTD, external entity), whatever the parser options say.
xmlParserInputPtr refuseExternalResource(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

// Prepares libxml2 once per process and makes sure it can never load an external resource.
void initialiseParser() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuseExternalResource);
    });
}

// The first error or fatal error of one parse; libxml2 may report follow-on errors
// after the first, which would only confuse the reader.
struct FirstError {
    bool seen = false;
    std::string message;
    int line = 0;
    int column = 0;
};

// Structured error handler of the parser context; its data is the context, whose
// _private field points to the FirstError of the running parse.
void collectError(void* data, xmlErrorPtr error) {
    auto* context = static_cast<xmlParserCtxtPtr>(data);
    auto* first = static_cast<FirstError*>(context->_private);
    if (first == nullptr || first->seen || error == nullptr || error->level < XML_ERR_ERROR) {
        return;
    }
    first->seen = true;
    first->message = error->message != nullptr ? error->message : "Unknown XML error";
    first->line = error->line;
    first->column = error->int2;
}

// A UTF-16 or UTF-32 document carries zero bytes or a byte-order mark at its start;
// rewriting its single bytes would corrupt characters, so it is left as it is.
bool isSingleByteText(const std::string& text) {
    if (text.size() >= 2 && ((static_cast<unsigned char>(text[0]) == 0xFE &&
                              static_cast<unsigned char>(text[1]) == 0xFF) ||
                             (static_cast<unsigned char>(text[0]) == 0xFF &&
                              static_cast<unsigned char>(text[1]) == 0xFE))) {
        return false;
    }
    return std::memchr(text.data(), 0, std::min<size_t>(text.size(), 4)) == nullptr;
}

// Turns carriage return + line feed and lone carriage returns into line feeds.
std::string withLineFeeds(const char* buffer, size_t length) {
    std::string text(buffer, length);
    if (!isSingleByteText(text) || text.find('\r') == std::string::npos) {
        return text;
    }
    std::string normalised;
    normalised.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            normalised += text[i];
        } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
            normalised += '\n';
        }
    }
    return normalised;
}

// The name as written in the document: prefix:local for a prefixed name.
std::string qualifiedName(const xmlChar* localName, const xmlNs* space) {
    std::string name;
    if (space != nullptr && space->prefix != nullptr) {
        name = reinterpret_cast<const char*>(space->prefix);
        name += ':';
    }
    name += reinterpret_cast<const char*>(localName);
    return name;
}

xmlAttrPtr findAttribute(xmlNodePtr element, const char* name) {
    if (element == nullptr) {
        return nullptr;
    }
    for (xmlAttrPtr each = element->properties; each != nullptr; each = each->next) {
        if (qualifiedName(each->name, each->ns) == name) {
            return each;
        }
    }
    return nullptr;
}

// Removes leading and trailing blanks, tabs, carriage returns and line feeds.
std::string trimmed(const std::string& text) {
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

XmlParseError::XmlParseError(std::string description, int line, int column)
    : descriptionText(std::move(description)), lineNumber(line), columnNumber(column) {}

TesselString XmlElement::name() const {
    if (node == nullptr) {
        return TesselString("");
    }
    return TesselString(qualifiedName(node->name, node->ns).c_str());
}

XmlElement XmlElement::firstChildElement(const char* name) const {
    for (const XmlElement& child : childElements()) {
        if (std::strcmp(child.name().text(), name) == 0) {
            return child;
        }
    }
    return XmlElement();
}

std::vector<XmlElement> XmlElement::childElements() const {
    std::vector<XmlElement> elements;
    if (node == nullptr) {
        return elements;
    }
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            elements.push_back(XmlElement(child));
        }
    }
    return elements;
}

bool XmlElement::hasAttribute(const char* name) const {
    return findAttribute(node, name) != nullptr;
}

TesselString XmlElement::attribute(const char* name) const {
    const xmlAttrPtr found = findAttribute(node, name);
    if (found == nullptr) {
        return TesselString("");
    }
    // Entity references in the value are resolved from the document's own internal
    // entities only; an external entity was never loaded and contributes nothing.
    xmlChar* value = xmlNodeListGetString(node->doc, found->children, 1);
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return TesselString(trimmed(text).c_str());
}

void XmlDocument::Release::operator()(_xmlDoc* tree) const { xmlFreeDoc(tree); }

XmlDocument XmlDocument::parse(const char* buffer, size_t length) {
    initialiseParser();
    const std::string text = withLineFeeds(buffer, length);
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        throw XmlParseError("Document is too large", 1, 1);
    }
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(xmlNewParserCtxt(),
                                                                       xmlFreeParserCtxt);
    if (context == nullptr) {
        throw XmlParseError("Out of memory while starting the XML parser", 1, 1);
    }
    FirstError firstError;
    context->_private = &firstError;
    context->sax->serror = collectError;

    XmlDocument parsed;
    // A non-null pointer even for empty input, so the parser itself reports the empty document.
    const char* start = text.empty() ? "" : text.data();
    parsed.document.reset(xmlCtxtReadMemory(context.get(), start, static_cast<int>(text.size()),
                                            nullptr, nullptr, parseOptions));
    if (parsed.document == nullptr || xmlDocGetRootElement(parsed.document.get()) == nullptr) {
        if (!firstError.seen) {
            const xmlError* last = xmlCtxtGetLastError(context.get());
            firstError.message =
                last != nullptr && last->message != nullptr ? last->message : "Document is empty";
            firstError.line = last != nullptr && last->line > 0 ? last->line : 1;
            firstError.column = last != nullptr && last->int2 > 0 ? last->int2 : 1;
        }
        std::string message = firstError.message;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        throw XmlParseError(message, firstError.line, firstError.column);
    }
    return parsed;
}

XmlElement XmlDocument::root() const {
    return XmlElement(document != nullptr ? xmlDocGetRootElement(document.get()) : nullptr);
}
