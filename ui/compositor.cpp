#include "ui/compositor.h"

#include <wayland-client.h>

#include <wx/utils.h>

// GDK's Wayland handles, declared here rather than pulling in GTK's development headers for
// two functions.
extern "C"
{
    void* gtk_widget_get_window(void* widget);
    struct wl_surface* gdk_wayland_window_get_wl_surface(void* window);
}

void UnmapBeforeClosing(wxWindow* topLevel)
{
    if (topLevel == nullptr || wxGetDisplayInfo().type != wxDisplayWayland)
        return;
    void* window = gtk_widget_get_window(topLevel->GetHandle());
    struct wl_surface* surface = window ? gdk_wayland_window_get_wl_surface(window) : nullptr;
    if (surface == nullptr)
        return;
    // A null buffer unmaps an xdg toplevel; the toolkit destroys its roles and the surface
    // right after, when the window is hidden.
    wl_surface_attach(surface, nullptr, 0, 0);
    wl_surface_commit(surface);
}
