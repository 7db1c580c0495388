// FirewireTestComponent: the concrete component of this library, made by CreateTestComponent
// and held by the state file. It adds the catalog and the identification of FireWire devices.
#pragma once

#include "component/component_core.h"

#include <string>

class FirewireTestComponent : public TestComponent {
public:
    FirewireTestComponent();
    // Receives the whole initialisation text; it is not used.
    explicit FirewireTestComponent(const std::string& text);
    FirewireTestComponent(const FirewireTestComponent& other);
    ~FirewireTestComponent() override;

    void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) override;
    void CopyFromPointer(const Persistent* other) override;
    const char* GetRealClassName() const override;
    Persistent* CreateCopy() const override;

    void Initialize() override;
    std::string Catalog() override;
    std::string ID() override;
    void WriteID(AnswerText& answer) override;
};
