import QtQuick

// One glyph of the embedded icon font, named as the font names it ("person", "refresh"). Drawn by
// code point rather than by ligature, so a name the font lacks shows nothing instead of letters.
Text {
    id: icon

    property string name
    property real size: 24

    // The glyphs the screens use. The font has many more; one is added here when a screen needs it.
    readonly property var glyphs: ({
        // The connection page's.
        "gpp_maybe": 0xf014,
        "lock_open": 0xe898,
        "swap_horiz": 0xe8d4,
        "sync": 0xe627,
        "workspace_premium": 0xe7af,
        "account_circle": 0xe853,
        "arrow_back": 0xe5c4,
        "arrow_forward": 0xe5c8,
        "autorenew": 0xe863,
        "bug_report": 0xe868,
        "cancel": 0xe5c9,
        "check": 0xe5ca,
        "check_circle": 0xe86c,
        "chevron_left": 0xe5cb,
        "chevron_right": 0xe5cc,
        "close": 0xe5cd,
        "cloud_off": 0xe2c1,
        "computer": 0xe30a,
        "date_range": 0xe916,
        "delete": 0xe872,
        "devices": 0xe1b1,
        "devices_other": 0xe337,
        "do_not_disturb_on": 0xe644,
        "error": 0xe000,
        "event": 0xe878,
        "event_busy": 0xe615,
        "flag": 0xe153,
        "help_outline": 0xe8fd,
        "history": 0xe889,
        "hourglass_empty": 0xe88b,
        "info": 0xe88e,
        "language": 0xe894,
        "lock": 0xe897,
        "login": 0xea77,
        "logout": 0xe9ba,
        "menu": 0xe5d2,
        "open_in_new": 0xe89e,
        "pause_circle_outline": 0xe036,
        "person": 0xe7fd,
        "place": 0xe55f,
        "power_settings_new": 0xe8ac,
        "public": 0xe80b,
        "refresh": 0xe5d5,
        "schedule": 0xe8b5,
        "search": 0xe8b6,
        "settings": 0xe8b8,
        "shield": 0xe9e0,
        "star": 0xe838,
        "star_border": 0xe83a,
        "stars": 0xe8d0,
        "system_update": 0xe62a,
        "undo": 0xe166,
        // The settings page's and the update panel's.
        "update": 0xe923,
        "new_releases": 0xe031,
        "file_download": 0xe2c4,
        "palette": 0xe40a,
        "light_mode": 0xe518,
        "dark_mode": 0xe51c,
        "brightness_auto": 0xe1ab,
        "description": 0xe873,
        "dns": 0xe875,
        "notifications": 0xe7f4,
        "videocam": 0xe04b,
        "expand_more": 0xe5cf,
        "vpn_key": 0xe0da,
        "warning": 0xe002
    })

    FontLoader {
        id: iconFont
        source: "qrc:/kivovpn/ui/icons/MaterialIcons-Regular.ttf"
    }

    text: glyphs[name] !== undefined ? String.fromCodePoint(glyphs[name]) : ""
    textFormat: Text.PlainText
    font.family: iconFont.font.family
    // Icons keep their size whatever the text scale: the font's pixels are the icon's.
    font.pixelSize: size
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    // A picture beside a label says nothing of its own to assistive technology.
    Accessible.ignored: true
}
