// The framework's errors. They are thrown by value and caught by reference.
//
// GetXml() gives one element, named by GetTagName() ("error" for OrvError and FrontendError,
// "warning" for OrvWarning), with these attributes in this order:
//   errorCode       a stable decimal code for the message key (the same key always gives the
//                   same code; the keys that a layer registers have fixed codes, any other key
//                   a code of 90000 and above derived from its text)
//   key             the message as given, untranslated
//   detail          the detail text as given
//   context         the third constructor text, only when not empty
//   crossReference  only after CrossReference: "a:b" for each call, joined by ";"
// and the text content Translate(message), followed by ": " and the detail when the detail is
// not empty.
#pragma once

#include "framework/api.h"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

class XmlObject;

// An error's identity: its key (the untranslated message, which the XML carries) and the fixed
// code of that key. Each layer names the keys it raises as constants of its own and registers
// them with one ErrorCodeRegistrar, as classes register; an error is then known by its key
// constant (OrvWarning::Is), never by comparing its message.
struct ErrorKey {
    const char* text;
    unsigned code; // 1 to 89999: the codes from 90000 on are those derived from a text
};

// The keys that the loaded layers registered. A key that two registrations name takes the code
// registered last until that one is unregistered. Registering allocates no text.
class ORV_API ErrorCodeRegistry {
public:
    static void Register(const void* owner, const ErrorKey* keys, std::size_t count);
    static void Unregister(const void* owner);
    // The registered code of key, or 0 when no registration names it.
    static unsigned RegisteredCode(const std::string& key);
    // Every registered key, in the order registered.
    static std::vector<ErrorKey> RegisteredKeys();
};

// One static instance per layer registers the layer's keys while its library loads and takes
// them back when it unloads. The table is the layer's own and is not copied: it must live as
// long as the registrar (a table beside it in the same file).
class ORV_API ErrorCodeRegistrar {
public:
    template <std::size_t count> explicit ErrorCodeRegistrar(const ErrorKey (&keys)[count]) {
        ErrorCodeRegistry::Register(this, keys, count);
    }
    ~ErrorCodeRegistrar() { ErrorCodeRegistry::Unregister(this); }
    ErrorCodeRegistrar(const ErrorCodeRegistrar&) = delete;
    ErrorCodeRegistrar& operator=(const ErrorCodeRegistrar&) = delete;
};

class ORV_API OrvWarning : public std::exception {
public:
    OrvWarning(const std::string& message, const std::string& detail);
    OrvWarning(const ErrorKey& key, const std::string& detail);
    OrvWarning(const OrvWarning&);
    OrvWarning& operator=(const OrvWarning&);
    ~OrvWarning() override;

    std::string GetXml() const;
    virtual XmlObject MakeXmlObject() const;
    virtual const char* GetTagName() const;

    const std::string& GetMessage() const { return message; }
    // The code of the error's key, as errorCode writes it.
    unsigned GetCode() const { return code; }
    // Whether the error was raised with key (or with its text).
    bool Is(const ErrorKey& key) const { return code == key.code; }
    const std::string& GetDetail() const { return detail; }
    // The display text: Translate(message) and, when not empty, ": " and the detail.
    std::string GetText() const;
    const char* what() const noexcept override;

    static unsigned ErrorCodeFor(const std::string& message);

protected:
    std::string message;
    std::string detail;
    unsigned code;

private:
    mutable std::string whatText;
};

class ORV_API OrvError : public OrvWarning {
public:
    OrvError(const std::string& message, const std::string& detail, const std::string& context);
    OrvError(const ErrorKey& key, const std::string& detail, const std::string& context);
    OrvError(const OrvError&);
    OrvError& operator=(const OrvError&);
    ~OrvError() override;

    void CrossReference(const std::string& a, const std::string& b);
    const std::vector<std::pair<std::string, std::string>>& GetCrossReferences() const {
        return crossReferences;
    }
    const std::string& GetContext() const { return context; }

    XmlObject MakeXmlObject() const override;
    const char* GetTagName() const override;

private:
    std::string context;
    std::vector<std::pair<std::string, std::string>> crossReferences;
};

class ORV_API FrontendError : public OrvError {
public:
    FrontendError(const std::string& message, const std::string& detail);
    FrontendError(const ErrorKey& key, const std::string& detail);
    FrontendError(const FrontendError&);
    ~FrontendError() override;
};
