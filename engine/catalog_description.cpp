// The test's description in the catalog: its name, texts, flags and the parameters that a run
// command may carry.

#include "engine/test.h"

#include "framework/translate.h"
#include "framework/xmldef.h"

const IntegerParameterDeclaration Test::retriesParameter{
    xmldef::retries, "Retries", "Number of retries if test fails", 0, 5, 1};

namespace {

const char* FlagText(bool flag) {
    return flag ? "1" : "0";
}

} // namespace

std::string Test::GetXmlString() const {
    return GetXmlObject().GetXmlString();
}

XmlObject Test::GetXmlObject() const {
    XmlObject element;
    element.name = xmldef::test;
    element.ReserveAttributes(17);
    element.SetAttribute(xmldef::name, name);
    element.SetAttribute(xmldef::caption, caption);
    element.SetAttribute(xmldef::description, description);
    element.SetAttribute(xmldef::interactive, FlagText(interactive));
    element.SetAttribute(xmldef::requiresMedia, FlagText(requiresMedia));
    element.SetAttribute(xmldef::requiresEquipment, FlagText(requiresEquipment));
    element.SetAttribute(xmldef::quick, FlagText(quick));
    element.SetAttribute(xmldef::complete, FlagText(complete));
    element.SetAttribute(xmldef::requiresWindow, FlagText(requiresWindow));
    element.SetAttribute(xmldef::localOnly, FlagText(localOnly));
    element.SetAttribute(xmldef::singleThread, FlagText(singleThread));
    element.SetAttribute(xmldef::destructive, FlagText(destructive));
    element.SetAttribute(xmldef::romTest, FlagText(romTest));
    element.SetAttribute(xmldef::fieldtest, FlagText(fieldtest));
    if (runMeNow)
        element.SetAttribute(xmldef::runMeNow, "1");
    if (disableUITime > 0)
        element.SetAttribute<int>(xmldef::disableUITime, disableUITime, 10);
    if (!unavailable.empty())
        element.SetAttribute(xmldef::unavailable, unavailable);

    // Every test but a ROM test accepts retries, within the bounds the run loop applies.
    if (!romTest)
        element.AddObject(retriesParameter.CatalogElement());
    // The list is an unnamed element: it is written as its parameters alone.
    element.AddObject(parameters.ToXml());
    return element;
}
