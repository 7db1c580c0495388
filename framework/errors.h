// The framework's errors. They are thrown by value and caught by reference.
//
// GetXml() gives one element, named by GetTagName() ("error" for OrvError and FrontendError,
// "warning" for OrvWarning), with these attributes in this order:
//   errorCode       a stable decimal code for the message key (the same key always gives the
//                   same code; the component's own keys have fixed codes, any other key a code
//                   of 90000 and above derived from its text)
//   key             the message as given, untranslated
//   detail          the detail text as given
//   context         the third constructor text, only when not empty
//   crossReference  only after CrossReference: "a:b" for each call, joined by ";"
// and the text content Translate(message), followed by ": " and the detail when the detail is
// not empty.
#pragma once

#include "framework/api.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

class XmlObject;

class ORV_API OrvWarning : public std::exception {
public:
    OrvWarning(const std::string& message, const std::string& detail);
    OrvWarning(const OrvWarning&);
    OrvWarning& operator=(const OrvWarning&);
    ~OrvWarning() override;

    std::string GetXml() const;
    virtual XmlObject MakeXmlObject() const;
    virtual const char* GetTagName() const;

    const std::string& GetMessage() const { return message; }
    const std::string& GetDetail() const { return detail; }
    // The display text: Translate(message) and, when not empty, ": " and the detail.
    std::string GetText() const;
    const char* what() const noexcept override;

    static unsigned ErrorCodeFor(const std::string& message);

protected:
    std::string message;
    std::string detail;

private:
    mutable std::string whatText;
};

class ORV_API OrvError : public OrvWarning {
public:
    OrvError(const std::string& message, const std::string& detail, const std::string& context);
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
    FrontendError(const FrontendError&);
    ~FrontendError() override;
};
