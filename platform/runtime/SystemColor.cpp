#include "runtime/SystemColor.h"

namespace SystemColor {

QColor resolve(quint32 value, const QPalette &palette)
{
    if ((value & 0x80000000u) == 0)
        return QColor(int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF));
    switch (value & 0xFFu) {
    case 0x05: return palette.color(QPalette::Base);        // window background
    case 0x08: return palette.color(QPalette::Text);        // window text
    case 0x0D: return palette.color(QPalette::Highlight);
    case 0x0E: return palette.color(QPalette::HighlightedText);
    case 0x0F: return palette.color(QPalette::Button);      // button face
    case 0x10: return palette.color(QPalette::Dark);        // button shadow
    case 0x11: return palette.color(QPalette::Disabled, QPalette::Text); // grey text
    case 0x12: return palette.color(QPalette::ButtonText);
    case 0x14: return palette.color(QPalette::Light);       // button highlight
    case 0x18: return palette.color(QPalette::ToolTipBase);
    default: return palette.color(QPalette::Window);
    }
}

} // namespace SystemColor
