// Parameters and the parameter list: elements, values from a command, shared copies, a null
// pointer, and the persisted form; integer parameter declarations, their element and check.

#include "tests/support/engine_support.h"
#include "tests/support/state_bytes.h"

#include "engine/engine_errors.h"
#include "engine/integer_parameter.h"
#include "framework/errors.h"
#include "framework/xmldef.h"

#include <gtest/gtest.h>

using namespace engine;

namespace {

TEST(ParameterObject, ConstructorsAccessorsAndSet) {
    EngineParameter blank;
    EXPECT_EQ(blank.GetName(), "");
    EXPECT_EQ(blank.GetCaption(), "");
    EXPECT_EQ(blank.GetDescription(), "");

    blank.Set("a", "b", "c");
    EXPECT_EQ(blank.GetName(), "a");
    EXPECT_EQ(blank.GetCaption(), "b");
    EXPECT_EQ(blank.GetDescription(), "c");

    blank.SetName("n");
    blank.SetCaption("cap");
    blank.SetDescription("desc");
    // The copy is made after the setters ran, so it must carry the current texts, not the empty
    // ones the source was built with.
    EngineParameter copy(blank);
    EXPECT_EQ(copy.GetName(), "n");
    EXPECT_EQ(copy.GetCaption(), "cap");
    EXPECT_EQ(copy.GetDescription(), "desc");
}

TEST(ParameterObject, ElementCarriesAllFiveAttributesAlsoWhenEmpty) {
    EngineParameter parameter("count", "Count", "", "");
    const XmlObject element = parameter.ToXml();
    EXPECT_EQ(element.name, xmldef::parameter);
    // The names are compared as an ordered vector, so moving an attribute within the element fails
    // here just as dropping one does.
    EXPECT_EQ(AttributeNames(element),
              (std::vector<std::string>{xmldef::name, xmldef::caption, xmldef::description,
                                        xmldef::type, xmldef::defaultValue}));
    EXPECT_EQ(element.GetAttributeValue(xmldef::name, ""), "count");
    EXPECT_EQ(element.GetAttributeValue(xmldef::type, ""), "string");
    // The fallback "?" tells an attribute that is present but empty from one that is missing; with
    // "" as the fallback both would look alike.
    EXPECT_EQ(element.GetAttributeValue(xmldef::defaultValue, "?"), "");
    EXPECT_TRUE(element.children.empty());
}

TEST(ParameterListElement, IsUnnamedAndHoldsTheParametersInOrder) {
    ParameterList list;
    XmlObject empty = list.ToXml();
    EXPECT_TRUE(empty.name.empty());
    EXPECT_TRUE(empty.children.empty());

    EngineParameter a("A", "", "");
    EngineParameter b("B", "", "");
    list.Insert(&a);
    list.Insert(&b);
    const XmlObject element = list.ToXml();
    EXPECT_TRUE(element.name.empty());
    // A fatal check, because the lines below index both children and would read past the end of a
    // shorter vector.
    ASSERT_EQ(element.children.size(), 2u);
    EXPECT_EQ(element.children[0].GetAttributeValue(xmldef::name, ""), "A");
    EXPECT_EQ(element.children[1].GetAttributeValue(xmldef::name, ""), "B");
}

TEST(ParameterListElement, InsertingNullIsIgnored) {
    ParameterList list;
    EngineParameter a("A", "", "");
    list.Insert(nullptr);
    list.Insert(&a);
    list.Insert(nullptr);
    EXPECT_EQ(list.items, std::vector<Parameter*>{&a});
    EXPECT_EQ(list.ToXml().children.size(), 1u);
    // Parsing after the null inserts shows that the list still hands values to the parameter
    // inserted between them.
    list.Parse(Command({{"A", "x"}}));
    EXPECT_EQ(a.value, "x");

    EngineTest test("T", nullptr);
    test.AddParameter(nullptr);
    EXPECT_TRUE(test.parameters.items.empty());
}

TEST(ParameterListParse, EveryParameterGetsItsOwnAttributeOrAnEmptyText) {
    EngineParameter first("first", "", "");
    EngineParameter second("second", "", "");
    // Shares its name with the parameter before it, to show that a duplicate is kept in the list
    // and gets the same value, so handing out values does not stop at the first match.
    EngineParameter twin("second", "", "");
    ParameterList list;
    list.Insert(&first);
    list.Insert(&second);
    list.Insert(&twin);

    XmlObject command = Command({{"second", "42"}});
    // The nested object carries an attribute named like the first parameter. Its text must not
    // reach that parameter, since a list takes values from the command's own attributes.
    XmlObject child;
    child.name = "inner";
    child.SetAttribute("first", "not mine");
    command.AddObject(child);
    list.Parse(command);

    // Comparing the whole record of set values shows that the parameter was set exactly once, to
    // an empty text, and was not skipped for want of an attribute.
    EXPECT_EQ(first.valuesSet, std::vector<std::string>{""});
    EXPECT_EQ(second.valuesSet, std::vector<std::string>{"42"});
    EXPECT_EQ(twin.valuesSet, std::vector<std::string>{"42"});
}

TEST(ParameterListCopy, ACopySharesTheParameterObjects) {
    EngineParameter a("A", "", "");
    ParameterList list;
    list.Insert(&a);
    ParameterList copy(list);
    copy.Parse(Command({{"A", "through the copy"}}));
    EXPECT_EQ(static_cast<EngineParameter*>(list.items[0])->value, "through the copy");

    ParameterList target;
    // Null, an object of another class and the list itself are all accepted without an error and
    // leave the target empty. A real list then replaces that with the same pointers, not with
    // clones.
    target.CopyFromPointer(nullptr);
    target.CopyFromPointer(&a);
    target.CopyFromPointer(&target);
    EXPECT_TRUE(target.items.empty());
    target.CopyFromPointer(&list);
    EXPECT_EQ(target.items, list.items);

    // The caller owns the returned list, so the unique_ptr deletes it. The parameter it points to
    // lives on the stack and must survive that.
    std::unique_ptr<Persistent> made(list.CreateCopy());
    EXPECT_STREQ(made->GetRealClassName(), "ParameterList");
    EXPECT_EQ(dynamic_cast<ParameterList&>(*made).items, list.items);
}

TEST(ParameterListPersistence, ReadingAppendsParametersOfTheSavedClasses) {
    EngineParameter a("A", "Cap A", "Desc A", "1");
    EngineParameter b("B", "Cap B", "Desc B", "2");
    ParameterList saved;
    saved.Insert(&a);
    saved.Insert(&b);

    std::unique_ptr<Persistent> read = SaveAndLoad(&saved);
    auto* list = dynamic_cast<ParameterList*>(read.get());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->items.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The cast proves that reading rebuilt the saved class, not merely some Parameter.
        auto* parameter = dynamic_cast<EngineParameter*>(list->items[i]);
        ASSERT_NE(parameter, nullptr);
        EXPECT_EQ(parameter->GetName(), saved.items[i]->GetName());
        EXPECT_EQ(parameter->GetCaption(), saved.items[i]->GetCaption());
        EXPECT_EQ(parameter->GetDescription(), saved.items[i]->GetDescription());
    }
    EXPECT_EQ(list->items[1]->GetDefaultValue(), "2");

    // Reading into a list that holds one parameter already gives three.
    EngineParameter held("H", "", "");
    // Already holds a parameter, so reading must add behind it: the held one stays at index 0, A
    // lands at 1 and B at 2.
    ParameterList into;
    into.Insert(&held);
    const std::string bytes = statebytes::Written(static_cast<const Persistent&>(saved));
    {
        iptstream in(bytes.data(), bytes.size());
        in >> static_cast<Persistent&>(into);
    }
    ASSERT_EQ(into.items.size(), 3u);
    EXPECT_EQ(into.items[0], &held);
    EXPECT_EQ(into.items[2]->GetName(), "B");

    // The lists do not own what they read.
    for (ParameterList* owner : {list, &into}) {
        // What reading created is deleted here by hand, while the held parameter is skipped
        // because it is a stack object. The lists keep the stale pointers until they go out of
        // scope, so their destructors must not touch the items.
        for (Parameter* parameter : owner->items) {
            if (parameter != &held)
                delete parameter;
        }
    }
}

// The three numbers are the minimum, the maximum and the default, in that order, as the element
// expected below shows.
const IntegerParameterDeclaration secondsParameter{"seconds", "Seconds", "How long to listen",
                                                   1,         3600,      10};

TEST(IntegerParameterDeclaration, WritesTheCatalogElementFromItsRange) {
    const XmlObject element = secondsParameter.CatalogElement();
    EXPECT_EQ(element.GetXmlString(),
              "<parameter name=\"seconds\" caption=\"Seconds\" description=\"How long to "
              "listen\" type=\"int\" min=\"1\" max=\"3600\" defaultValue=\"10\"/>");
}

// The run's value: the default when the command sets none; the whole text a decimal number
// within the range, else the run is refused with what it gave and what it may give.
TEST(IntegerParameterDeclaration, ChecksTheRunsValueAgainstTheRange) {
    struct Case {
        const char* command;
        // Zero can serve as the mark because it lies below the minimum of 1, so no accepted value
        // can equal it.
        int value; // 0: refused
    };
    // A missing attribute gives the default 10, but an empty one is refused. 1 and 3600 are the
    // accepted ends, 0 and 3601 their nearest refused neighbours. "12s" and " 12" contain a number
    // within the range yet fail because the whole text must be the number, and 99999999999 is too
    // large for a 32-bit int.
    const Case cases[] = {
        {"<runTest/>", 10},
        {"<runTest seconds='1'/>", 1},
        {"<runTest seconds='3600'/>", 3600},
        {"<runTest seconds='0'/>", 0},
        {"<runTest seconds='3601'/>", 0},
        {"<runTest seconds='-5'/>", 0},
        {"<runTest seconds='12s'/>", 0},
        {"<runTest seconds=' 12'/>", 0},
        {"<runTest seconds=''/>", 0},
        {"<runTest seconds='99999999999'/>", 0},
    };
    for (const Case& c : cases) {
        const XmlObject command(c.command);
        if (c.value != 0) {
            EXPECT_EQ(secondsParameter.ValueIn(command), c.value) << c.command;
            continue;
        }
        try {
            secondsParameter.ValueIn(command);
            // Reached only when the call above did not throw. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << c.command << " was accepted";
        } catch (const FrontendError& error) {
            EXPECT_TRUE(error.Is(parameterOutOfRangeKey)) << c.command;
            // The detail has to name both ends of the range, which ties the message to the
            // declaration's own minimum and maximum.
            EXPECT_NE(error.GetDetail().find("is not a whole number from 1 to 3600"),
                      std::string::npos)
                << error.GetDetail();
        }
    }
}

} // namespace
