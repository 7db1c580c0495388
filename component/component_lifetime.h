// How the entry points hand the library's component to the link and take it back: the link's
// calls (engine/component_link.h) hold the component while they read from it, so it is
// deleted only once none of them is inside it.
#pragma once

class TestComponent;

// Makes component the library's one component, pTestComponent.
void PublishComponent(TestComponent* component);

// Takes the library's component away: calls that come from now on find none. Returns it once
// no call of the link is inside it any more, for the caller to delete.
TestComponent* RetireComponent();
