// Parameter: a named value of a test that the catalog describes and the run command sets.
// ParameterList: a test's parameters in order. The list does not own them.
#pragma once

#include "framework/persistence.h"
#include "framework/xml_object.h"

#include <string>
#include <vector>

class Parameter : public Persistent {
public:
    Parameter();
    Parameter(std::string name, std::string caption, std::string description);
    Parameter(const Parameter& other);
    ~Parameter() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;

    virtual XmlObject ToXml();
    virtual void SetValue(const std::string& text) = 0;
    virtual void Set(std::string name, std::string caption, std::string description);
    virtual std::string GetDefaultValue() = 0;
    virtual std::string GetType() = 0;

    std::string GetName() { return name; }
    std::string GetCaption() { return caption; }
    std::string GetDescription() { return description; }
    void SetName(std::string value) { name = std::move(value); }
    void SetCaption(std::string value) { caption = std::move(value); }
    void SetDescription(std::string value) { description = std::move(value); }

protected:
    std::string name;
    std::string caption;
    std::string description;
};

class ParameterList : public Persistent {
public:
    ParameterList();
    ParameterList(const ParameterList& other);
    ~ParameterList() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    // Appends parameter; a null pointer is ignored.
    void Insert(Parameter* parameter);
    XmlObject ToXml() const;
    void Parse(XmlObject command);

    std::vector<Parameter*> items;
};
