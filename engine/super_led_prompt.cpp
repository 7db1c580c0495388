/*
 * Fills the prompt's three parallel lists, captions, images and hotkeys, where one index describes
 * one choice. The constructor does this, so captions are translated as the object is made.
 */
#include "engine/concurrent_prompt.h"
#include "framework/translate.h"

SuperLEDPrompt::SuperLEDPrompt() {
    getItems();
}

SuperLEDPrompt::~SuperLEDPrompt() = default;

void SuperLEDPrompt::getItems() {
    struct Row {
        const char* caption;
        const char* image;
        const char* hotkey;
    };
    // Images may repeat, but hotkeys don't: Green Power LED has p, Red Power LED l.
    static const Row rows[] = {
        {"Keyboard", "kbDevice.BMP", "k"},      {"Hard Drive", "HDSCSI.BMP", "h"},
        {"CDROM Drive", "cdrom.BMP", "c"},      {"Floppy Drive", "diskette.BMP", "f"},
        {"Tape Drive", "TAPE.BMP", "t"},        {"Zip Drive", "zipDrive.BMP", "z"},
        {"DVD Drive", "DVD.BMP", "v"},          {"Green Power LED", "PowerLed.BMP", "p"},
        {"Red Power LED", "PowerLed.BMP", "l"}, {"CDRW Drive", "CDRWM.BMP", "r"},
        {"DVDRW Drive", "DVD.BMP", "w"},        {"Combo Drive", "cdrom.BMP", "m"},
    };
    // Appends without clearing, so a second call would add all twelve rows again.
    for (const Row& row : rows) {
        captions.push_back(Translate(row.caption));
        images.emplace_back(row.image);
        hotkeys.emplace_back(row.hotkey);
    }
}
