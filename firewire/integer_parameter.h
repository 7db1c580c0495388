// An integer parameter of a test, declared once with its range: the declaration gives the
// catalog's parameter element and checks a run's value against the same range.
#pragma once

#include "framework/xml_object.h"

struct IntegerParameter {
    const char* name;        // the run command's attribute
    const char* caption;     // English; translated where shown
    const char* description; // English; translated where shown
    int lowest;
    int highest;
    int defaultValue;
};

// The catalog's parameter element of the declaration.
XmlObject IntegerParameterElement(const IntegerParameter& parameter);

// The run's value: the default when the command does not set it; raises FrontendError
// "Parameter outside acceptable range" when its text is not a whole decimal number within
// the range.
int IntegerParameterValue(const XmlObject& command, const IntegerParameter& parameter);
