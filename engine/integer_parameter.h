// An integer parameter of a test, declared once with its range and default. The declaration
// writes the parameter element of the test's catalog description and checks the value that a
// run command gives, so the catalog and the check cannot drift apart.
//
// Giving a test a new integer parameter takes three lines of the test's own:
//
//   // in the test's header or source: the name the run command uses, the caption and
//   // description (English source texts, translated where the element is written), the
//   // lowest and highest value accepted, and the value of a run that does not set it
//   inline constexpr IntegerParameterDeclaration secondsParameter{
//       "seconds", "Seconds", "How long to listen for bus resets", 1, 3600, 10};
//
//   // in GetXmlObject, after the base's description:
//   element.AddObject(secondsParameter.CatalogElement());
//
//   // in DoSetup, so that a bad value is refused before any try, and in DoRun:
//   const int seconds = secondsParameter.ValueIn(command);
//
// ValueIn answers the default when the command does not carry the attribute, and raises a
// FrontendError "Parameter outside acceptable range" naming the value and the range when the
// attribute is not a whole decimal number within the range.
#pragma once

#include "framework/xml_object.h"

struct IntegerParameterDeclaration {
    const char* name;        // the attribute of the run command, and the element's name
    const char* caption;     // English source text
    const char* description; // English source text
    int lowest;
    int highest;
    int defaultValue;

    constexpr bool Holds(int value) const { return value >= lowest && value <= highest; }
    // The parameter element: name, caption, description, type int, min, max and default.
    XmlObject CatalogElement() const;
    // The value of this run (above).
    int ValueIn(const XmlObject& command) const;
};
