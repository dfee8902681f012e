#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "TesselString.h"

struct _xmlDoc;
struct _xmlNode;

// A configuration document that could not be parsed: the parser's one-line description
// (no line end) and the line and column, both counted from 1, where it stopped.
class XmlParseError {
public:
    XmlParseError(std::string description, int line, int column);

    const std::string& description() const { return descriptionText; }
    int line() const { return lineNumber; }
    int column() const { return columnNumber; }

private:
    std::string descriptionText;
    int lineNumber;
    int columnNumber;
};

// One element of a parsed document, or the null element, which has no name, no
// attributes and no children. A light handle: it stays valid while its XmlDocument lives.
// Names are matched exactly and case-sensitively, prefix included ("x:submit").
class XmlElement {
public:
    // The null element.
    XmlElement() = default;

    bool isNull() const { return node == nullptr; }
    // The tag name as written; "" for the null element.
    TesselString name() const;
    // The first child element named exactly name, or the null element.
    XmlElement firstChildElement(const char* name) const;
    // Every child element in document order; text, comments and the like are skipped.
    std::vector<XmlElement> childElements() const;
    // True when the element carries the attribute, even with an empty value.
    bool hasAttribute(const char* name) const;
    // The attribute's value without leading and trailing blanks, tabs, carriage returns
    // and line feeds; "" when the attribute is absent.
    TesselString attribute(const char* name) const;

private:
    friend class XmlDocument;
    explicit XmlElement(_xmlNode* element) : node(element) {}

    _xmlNode* node = nullptr;
};

// A whole XML document parsed from memory; owns its tree. Move-only.
// The parser never touches the network, never loads a DTD or an external entity, and
// keeps its default limits on entity expansion, so a hostile file can neither leak a
// local file into the configuration nor exhaust memory.
class XmlDocument {
public:
    XmlDocument() = default;

    // Parses length bytes of buffer. Carriage return + line feed and lone carriage returns
    // are read as line feeds first, so error lines are counted as an editor counts them.
    // Throws XmlParseError for a malformed document, one without a root element, or empty input.
    static XmlDocument parse(const char* buffer, size_t length);

    // The document element; the null element for a document that was never parsed.
    XmlElement root() const;

private:
    struct Release {
        void operator()(_xmlDoc* tree) const;
    };
    std::unique_ptr<_xmlDoc, Release> document;
};
