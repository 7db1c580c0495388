// Parameter and ParameterList: a test's named values, their catalog elements, their values from
// a run command, and their persisted form.

#include "engine/parameter.h"

#include "framework/xmldef.h"

#include <memory>
#include <utility>

Parameter::Parameter() = default;

Parameter::Parameter(std::string parameterName, std::string parameterCaption,
                     std::string parameterDescription)
    : name(std::move(parameterName)), caption(std::move(parameterCaption)),
      description(std::move(parameterDescription)) {}

Parameter::Parameter(const Parameter& other) = default;

Parameter::~Parameter() = default;

// Stores the three texts alone. A subclass with a value or default to keep must override this and
// persist it as well.
void Parameter::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    PersistString(stream, dir, name);
    PersistString(stream, dir, caption);
    PersistString(stream, dir, description);
}

// The type and the default come from the subclass through virtual calls. The caption and
// description are written as held, without the Translate call that
// IntegerParameterDeclaration::CatalogElement makes.
XmlObject Parameter::ToXml() {
    XmlObject element;
    element.name = xmldef::parameter;
    element.SetAttribute(xmldef::name, name);
    element.SetAttribute(xmldef::caption, caption);
    element.SetAttribute(xmldef::description, description);
    element.SetAttribute(xmldef::type, GetType());
    element.SetAttribute(xmldef::defaultValue, GetDefaultValue());
    return element;
}

void Parameter::Set(std::string parameterName, std::string parameterCaption,
                    std::string parameterDescription) {
    name = std::move(parameterName);
    caption = std::move(parameterCaption);
    description = std::move(parameterDescription);
}

ParameterList::ParameterList() = default;

// Copies the pointers, not the parameters. Both lists then refer to the same objects, so a value
// set through one shows in the other, and the parameters must outlive both.
ParameterList::ParameterList(const ParameterList& other) = default;

// The list does not own its parameters.
ParameterList::~ParameterList() = default;

void ParameterList::ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) {
    if (dir != input) {
        PersistOwnedVector<Parameter>(stream, dir, items);
        return;
    }
    // Read through Insert, so that a null reference in the file never becomes an element.
    std::vector<Parameter*> read;
    // Reading goes into a local vector first, so a failure partway leaves items as it was.
    try {
        PersistOwnedVector<Parameter>(stream, dir, read);
    } catch (...) {
        // Nothing else can reach the parameters of a list that failed to read.
        for (Parameter* parameter : read)
            delete parameter;
        throw;
    }
    // Insert appends, so parameters already in the list stay in front of those just read.
    for (Parameter* parameter : read)
        Insert(parameter);
}

void ParameterList::CopyFromPointer(const Persistent* other) {
    CopyInPlace(this, other);
}

const char* ParameterList::GetRealClassName() const {
    return "ParameterList";
}

Persistent* ParameterList::CreateCopy() const {
    return new ParameterList(*this);
}

// Duplicates are not filtered: a pointer inserted twice is described twice and parsed twice.
void ParameterList::Insert(Parameter* parameter) {
    if (parameter == nullptr)
        return;
    items.push_back(parameter);
}

XmlObject ParameterList::ToXml() const {
    XmlObject element;
    for (Parameter* parameter : items) {
        // Insert refuses null, but items is public and can be filled without it, so the walk
        // checks again.
        if (parameter != nullptr)
            element.AddObject(parameter->ToXml());
    }
    return element;
}

// Each parameter is set on each call, even when the command lacks its attribute. A parameter named
// "seconds" then receives "", so its subclass decides what an absent value means.
void ParameterList::Parse(XmlObject command) {
    for (Parameter* parameter : items) {
        if (parameter != nullptr)
            parameter->SetValue(command.GetAttributeValue(parameter->GetName(), ""));
    }
}

ClassRegistrar<ParameterList> ParameterListClassRegistrar;
