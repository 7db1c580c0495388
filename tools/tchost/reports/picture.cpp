#include "tools/tchost/reports/picture.h"

#include "runtime/files.h"

#include "tools/tchost/session/exit_status.h"
#include "tools/tchost/session/messages.h"
#include "tools/tchost/session/plugin_session.h"

#include <graphviz/gvc.h>
#include <graphviz/gvplugin.h>

#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace tchost {
namespace {

// Whether text ends in suffix (lower case), whatever the case of text.
bool EndsWith(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size())
        return false;
    const std::size_t start = text.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[start + i])) != suffix[i])
            return false;
    }
    return true;
}

// Graphviz's two libraries, opened the first time a picture is drawn rather than linked: a run
// that draws nothing then needs no Graphviz installed, and pays nothing for it. Each function
// is looked up by name with the type its header declares. They stay loaded for the life of the
// process, as a program linked with them keeps them.
class Graphviz {
public:
    static const Graphviz& Loaded() {
        static const Graphviz graphviz;
        return graphviz;
    }

    // Why Graphviz cannot be used here, with the package that brings it; empty when it can.
    std::string missing;

    decltype(&gvContextPlugins) contextPlugins = nullptr;
    decltype(&gvLayout) layout = nullptr;
    decltype(&gvRenderData) renderData = nullptr;
    decltype(&gvFreeLayout) freeLayout = nullptr;
    decltype(&gvFreeRenderData) freeRenderData = nullptr;
    decltype(&gvFreeContext) freeContext = nullptr;
    decltype(&agmemread) memRead = nullptr;
    decltype(&agclose) close = nullptr;
    decltype(&agseterr) setErr = nullptr;
    decltype(&aglasterr) lastErr = nullptr;

private:
    Graphviz() {
        void* cgraph = Open(TCHOST_GRAPHVIZ_CGRAPH);
        void* gvc = cgraph != nullptr ? Open(TCHOST_GRAPHVIZ_GVC) : nullptr;
        if (gvc == nullptr)
            return;
        const bool found = Find(gvc, "gvContextPlugins", contextPlugins) &&
                           Find(gvc, "gvLayout", layout) && Find(gvc, "gvRenderData", renderData) &&
                           Find(gvc, "gvFreeLayout", freeLayout) &&
                           Find(gvc, "gvFreeRenderData", freeRenderData) &&
                           Find(gvc, "gvFreeContext", freeContext) &&
                           Find(cgraph, "agmemread", memRead) && Find(cgraph, "agclose", close) &&
                           Find(cgraph, "agseterr", setErr) && Find(cgraph, "aglasterr", lastErr);
        if (!found && missing.empty())
            missing = Tr("Graphviz's library lacks a function tchost draws with");
    }

    void* Open(const char* file) {
        void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            missing = Say("drawing needs Graphviz, and {1} cannot be loaded; install the package "
                          "{2} (apt install {2})",
                          {file, TCHOST_GRAPHVIZ_PACKAGE});
        return handle;
    }

    template <typename Function> static bool Find(void* library, const char* name, Function& f) {
        void* address = dlsym(library, name);
        if (address == nullptr)
            return false;
        static_assert(sizeof(f) == sizeof(address), "function and data pointers differ");
        std::memcpy(&f, &address, sizeof(f));
        return true;
    }
};

// Graphviz's last message, to say why it refused.
std::string Reason() {
    const char* text = Graphviz::Loaded().lastErr();
    if (text == nullptr)
        return "";
    std::string reason = text;
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back())))
        reason.pop_back();
    return reason.empty() ? "" : ": " + reason;
}

struct ContextCloser {
    void operator()(GVC_t* context) const { Graphviz::Loaded().freeContext(context); }
};
struct GraphCloser {
    void operator()(Agraph_t* graph) const { Graphviz::Loaded().close(graph); }
};

// The plug-ins a drawing needs, each loaded by name from Graphviz's plug-in folder: the dot
// layout, the core renderers (SVG among them) and pango's, which measures text in the system's
// fonts and renders PNG through cairo. Graphviz's own start (gvContext) would read its
// configuration and load every plug-in it lists; these three are all a bus needs. They are
// loaded once and kept for the life of the process, as a program linked with them keeps them:
// the dot layout keeps work arrays of its own between layouts, pango its font caches.
class GraphvizPlugins {
public:
    static const GraphvizPlugins& Loaded() {
        static const GraphvizPlugins plugins;
        return plugins;
    }

    // A context that knows these plug-ins and no others; null when any of them is missing.
    GVC_t* NewContext() const {
        if (!missing.empty())
            throw HostError(1, Say("Graphviz's plug-in cannot be loaded: {1}", {missing}));
        // Given as the context's built-in plug-ins, so that its start chooses pango's text
        // layout among them.
        return Graphviz::Loaded().contextPlugins(symbols.data(), 0);
    }

private:
    GraphvizPlugins() {
        static const char* const plugins[] = {"core", "dot_layout", "pango"};
        for (const char* name : plugins) {
            const std::string file = std::string(TCHOST_GRAPHVIZ_PLUGIN_DIR) + "/libgvplugin_" +
                                     name + ".so." + TCHOST_GRAPHVIZ_PLUGIN_VERSION;
            void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            const std::string symbol = std::string("gvplugin_") + name + "_LTX_library";
            auto* library = handle != nullptr
                                ? static_cast<gvplugin_library_t*>(dlsym(handle, symbol.c_str()))
                                : nullptr;
            if (library == nullptr) {
                const char* reason = dlerror();
                missing = reason != nullptr ? reason : file + " is no Graphviz plug-in";
                return;
            }
            names.emplace_back(symbol);
            symbols.push_back({names.back().c_str(), library});
        }
        symbols.push_back({nullptr, nullptr});
    }

    std::deque<std::string> names; // stays where it is while symbols point into it
    std::vector<lt_symlist_t> symbols;
    std::string missing; // why a plug-in could not be loaded
};

} // namespace

std::string PictureFormat(const std::string& file) {
    for (const char* format : {"svg", "png"}) {
        if (EndsWith(file, std::string(".") + format))
            return format;
    }
    return "";
}

void DrawPicture(const std::string& dot, const std::string& format, const std::string& file) {
    const Graphviz& graphviz = Graphviz::Loaded();
    if (!graphviz.missing.empty())
        throw HostError(exitFailed, graphviz.missing);
    // Graphviz's own messages would go to standard error as they come; ours say the same.
    graphviz.setErr(AGMAX);
    std::unique_ptr<GVC_t, ContextCloser> context(GraphvizPlugins::Loaded().NewContext());
    if (!context)
        throw HostError(exitFailed, Tr("Graphviz cannot be started"));
    std::unique_ptr<Agraph_t, GraphCloser> graph(graphviz.memRead(dot.c_str()));
    if (!graph)
        throw HostError(exitFailed, Tr("the bus graph cannot be read by Graphviz") + Reason());
    if (graphviz.layout(context.get(), graph.get(), "dot") != 0)
        throw HostError(exitFailed, Tr("Graphviz cannot lay out the bus graph") + Reason());
    char* rendered = nullptr;
    unsigned int length = 0;
    // PNG through cairo and pango, which set the text in the system's own fonts.
    const std::string renderer = format == "png" ? "png:cairo" : format;
    const int status =
        graphviz.renderData(context.get(), graph.get(), renderer.c_str(), &rendered, &length);
    graphviz.freeLayout(context.get(), graph.get());
    std::unique_ptr<char, void (*)(char*)> data(rendered, graphviz.freeRenderData);
    if (status != 0 || rendered == nullptr)
        throw HostError(exitFailed, Say("Graphviz cannot draw {1} here", {format}) + Reason());

    // Written beside the file and renamed over it: a failure keeps the picture that was there.
    std::string why;
    if (!ReplaceUserFile(file, std::string(data.get(), length), why))
        throw HostError(exitUsage, Say("cannot write {1}: {2}", {file, why}));
}

} // namespace tchost
