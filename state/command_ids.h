#pragma once
// The ids the main panel's command dispatcher acts on: the controls of the pages and the side panel that fall
// through to it, and the commands the machine, the web and the error hook post to the panel. A control bound
// to a parameter shares its id with that parameter. Names are the panel's own control names; the ids that
// only arrive posted have a name after what they ask for.
#include <cstdint>

// Machine modes, pause and abort.
constexpr std::int32_t ID_ENTER_MAINTENANCE = 2;
constexpr std::int32_t ID_EXIT_MAINTENANCE = 7;
constexpr std::int32_t kPanelPressureRollOn = 8;  // posted by the legacy motion unit and the keypad
constexpr std::int32_t kPanelPause = 9;           // posted by the pause buttons and the halt-status follow-up
constexpr std::int32_t ID_LOCAL = 18;
constexpr std::int32_t ID_REMOTE = 20;
constexpr std::int32_t ID_ABORTPRINT = 22;
constexpr std::int32_t ID_HOME = 26;
constexpr std::int32_t kPanelHomeSecond = 27;       // acts as ID_HOME
constexpr std::int32_t ID_CLOSE_REMOTE_PANEL = 30;  // also posted by the error hook
constexpr std::int32_t kPanelPauseAndPark = 32;     // posted by the unit logic and the web pause command
constexpr std::int32_t ID_MEDIACODE = 173;

// Capping, heads and jog.
constexpr std::int32_t ID_CAPPING = 28;
constexpr std::int32_t ID_CARRIAGE_MAINTENANCE = 149;
constexpr std::int32_t ID_CAPPING_PUMPS = 150;
constexpr std::int32_t ID_HEADS_UP = 183;
constexpr std::int32_t ID_HEADS_DOWN = 184;
constexpr std::int32_t ID_KEEPCAPPINGOPEN = 1404;
constexpr std::int32_t ID_UP = 1478;
constexpr std::int32_t ID_DOWN = 1479;
constexpr std::int32_t ID_LEFT = 1480;
constexpr std::int32_t ID_RIGHT = 1481;
constexpr std::int32_t kPanelJogSpeed = 16;  // posted by the keypad unit
constexpr std::int32_t ID_MEDIA_FEED_SPEED_MORE = 106;
constexpr std::int32_t ID_MEDIA_FEED_SPEED_LESS = 107;

// Media feed.
constexpr std::int32_t ID_MEDIA_FEED_FWD = 103;
constexpr std::int32_t ID_MEDIA_FEED_REV = 104;
constexpr std::int32_t kPanelMediaFeedStop = 105;  // posted by the unit logic
constexpr std::int32_t ID_MEDIA_COMP_MORE = 108;
constexpr std::int32_t ID_MEDIA_COMP_LESS = 109;
constexpr std::int32_t ID_MEDIA_COUNTER = 93;
constexpr std::int32_t ID_FEEDING_COMP = 195;

// Status side panel.
constexpr std::int32_t ID_STATIC_BARS_POWER_BUTTON = 44;
constexpr std::int32_t ID_WIDENER = 46;
constexpr std::int32_t ID_STATIC_BAR_WIDENER_GRIP = 47;
constexpr std::int32_t ID_PRESSURE_ROLL = 50;
constexpr std::int32_t ID_PRESSURE_ROLL_MODE = 51;
constexpr std::int32_t ID_PRESSURE_ROLL_HEATER = 52;
constexpr std::int32_t kPanelPressureRollModeKeys = 53;  // posted by the keypad unit
constexpr std::int32_t ID_EXTRACTION = 54;
constexpr std::int32_t kPanelRefresh = 55;  // posted
constexpr std::int32_t ID_EXTRACTION_COMPENSATION_BUTTON = 57;
constexpr std::int32_t ID_DRYER = 58;
constexpr std::int32_t ID_DRYER_POWER_BUTTON = 60;
constexpr std::int32_t ID_DRYER_TEMPERATURE_BUTTON = 62;
constexpr std::int32_t ID_BELT_HEATER = 63;
constexpr std::int32_t ID_BELT_HEATER_POWER_BUTTON = 65;
constexpr std::int32_t ID_WASHER = 66;
constexpr std::int32_t ID_ANTIFOAM = 68;
constexpr std::int32_t ID_WASHER_WATER_FLOW_BUTTON = 71;
constexpr std::int32_t ID_VACUUM = 82;
constexpr std::int32_t ID_VACUUM_PLATE_POWER_BUTTON = 84;
constexpr std::int32_t ID_IR_MODULE = 85;
constexpr std::int32_t ID_IR_POWER_BUTTON = 87;
constexpr std::int32_t ID_SPEED = 92;  // also the speed field of the status pane
constexpr std::int32_t ID_DRYER_POWER_CONTROL = 1711;

// The job fields of the status pane, which the panel fills on the pages that show them.
constexpr std::int32_t ID_STATUS = 88;
constexpr std::int32_t ID_JOBNAME = 89;
constexpr std::int32_t ID_PRINTMODE = 90;
constexpr std::int32_t ID_METERS = 91;

// Cleaning: the three kinds, and the per-colour selections from the first colour on.
constexpr std::int32_t ID_HEAD_STRONG_PURGE = 128;
constexpr std::int32_t ID_HEAD_CLEANING = 129;
constexpr std::int32_t ID_HEAD_CLEANING_SOFT = 130;
constexpr std::int32_t ID_CLEAN_COLOR1 = 131;
constexpr std::int32_t ID_CLEAN_COLOR8 = 138;

// Users, by access level: the level is the id less kUserLevelBase.
constexpr std::int32_t ID_ADDUSER = 281;
constexpr std::int32_t ID_ADDPOWERUSER = 282;
constexpr std::int32_t ID_ADDADMIN = 283;
constexpr std::int32_t ID_ADDQVADMIN = 284;
constexpr std::int32_t kUserLevelBase = 280;

// Parameter follow-ups.
constexpr std::int32_t ID_PRINTSTART = 40;
constexpr std::int32_t ID_PRINTWIDTH = 41;
constexpr std::int32_t ID_HEAD_HEIGHT = 181;
constexpr std::int32_t ID_ACTIVEHEADSROWS = 211;
constexpr std::int32_t ID_LANGUAGE = 227;
constexpr std::int32_t kPrintingWidthValue = 940;  // the value field of "Motion.Carriage.PrintingWidth"

// Pages shown.
constexpr std::int32_t ID_LOCALMODEPAGE = 110;
constexpr std::int32_t ID_CLEANING = 127;
constexpr std::int32_t ID_INFO = 153;
constexpr std::int32_t ID_ENVHISTORY = 154;
constexpr std::int32_t ID_PRINTEDJOBS = 155;
constexpr std::int32_t ID_FIRMWARE = 157;
constexpr std::int32_t ID_INSTALLED_HEADS = 170;
constexpr std::int32_t ID_MEDIA = 171;
constexpr std::int32_t ID_SETUP = 209;
constexpr std::int32_t ID_SETTINGS = 210;
constexpr std::int32_t ID_SYSTEM_SETTINGS = 226;
constexpr std::int32_t ID_INKSET = 238;
constexpr std::int32_t ID_PASSWORDS = 272;
constexpr std::int32_t ID_PARAMETERS = 293;
constexpr std::int32_t ID_HEADS_LAYOUT = 294;
constexpr std::int32_t ID_HEADS_ALIGNMENT_PAGE = 436;
constexpr std::int32_t ID_HEADS_VOLTAGES = 590;
constexpr std::int32_t ID_MECHPARMS = 914;
constexpr std::int32_t ID_INKSUPPLYPARMS = 1097;
constexpr std::int32_t ID_ADVANCEDTEST = 1303;
constexpr std::int32_t ID_HEADS_DIAGNOSTICS = 1341;
constexpr std::int32_t ID_DEBUG = 1346;
constexpr std::int32_t kLogsFromInfoMenu = 1443;  // the information side bar's logs entry
constexpr std::int32_t ID_DEBUG_VIEWLOG_FROM_PARMS = 1444;
constexpr std::int32_t ID_SAVEPARMS = 1476;
