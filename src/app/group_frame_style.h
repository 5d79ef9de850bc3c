// Fusion, the style Qt uses where the desktop names none, draws a group box's
// frame from an image that it loads with QPixmap(fileName). Not told the
// image's format, Qt loads every image plugin it has and asks each whether it
// knows the file: at start-up that costs more memory (about 0.6 MiB, with the
// JPEG library) than the rest of the window's controls together.
#pragma once

class QGroupBox;

namespace tolvenar::app {

// Where the window is drawn with Fusion, gives the group box a style that
// draws Fusion's own frame from the same image, read as the PNG it is. With
// any other style, or if the image cannot be read, the group box is left as it is.
void DrawFrameWithoutImagePlugins(QGroupBox& group);

}  // namespace tolvenar::app
