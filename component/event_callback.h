// The front end's event callback: event XML text in; null or a reply allocated with new[] out.
#pragma once

using EventCallback = char* (*)(const char* eventXml);
