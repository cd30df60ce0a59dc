#include "platform/mfc/resources.h"

#include <cstring>

namespace
{
const CResourceModule* g_module = nullptr;

template <class Entry> const Entry* FindById(const Entry* entries, std::size_t count, UINT id)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        if (entries[i].id == id)
            return &entries[i];
    }
    return nullptr;
}
} // namespace

void AfxSetResourceModule(const CResourceModule* module)
{
    g_module = module;
}

const DialogTemplate* AfxFindDialogTemplate(UINT id)
{
    return g_module ? FindById(g_module->dialogs, g_module->dialogCount, id) : nullptr;
}

const BitmapResource* AfxFindBitmap(UINT id)
{
    return g_module ? FindById(g_module->bitmaps, g_module->bitmapCount, id) : nullptr;
}

const IconResource* AfxFindIcon(UINT id)
{
    return g_module ? FindById(g_module->icons, g_module->iconCount, id) : nullptr;
}

BOOL AfxLoadString(UINT id, CString* text)
{
    const StringResource* found =
        g_module ? FindById(g_module->strings, g_module->stringCount, id) : nullptr;
    *text = found ? CString(found->text) : CString();
    return found != nullptr;
}
