// Combo boxes that an assistive technology names by what they choose, not by their value.
// SPDX-License-Identifier: MIT
#pragma once

namespace capture {

// From the first call on, a combo box that was given an accessible name reaches AT-SPI by that
// name ("Frame rate"), its current entry staying its value and its list's selection; one
// without a name keeps the toolkit's naming by the current entry. On Linux the toolkit names
// every combo box by its current entry ("30 fps"), leaving the label to a relation that a
// voice-control or a braille user does not read. Call before the combo boxes are made.
void NameComboBoxesByTheirAccessibleName();

} // namespace capture
