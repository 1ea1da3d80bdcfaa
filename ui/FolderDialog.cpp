/*
 * Runs one folder chooser on the calling thread and turns its result into a host path or nullopt.
 * The window is realized before presentationTime asks for its X11 time, and presented before
 * gtk_dialog_run blocks. The file name is copied out of the chooser before the dialog is
 * destroyed.
 */
#include "ui/FolderDialog.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <memory>
#include <stdexcept>

namespace ui {
namespace {

struct GFreeDeleter
{
    void operator()(char* text) const { g_free(text); }
};

// X11 window managers focus a new window only when its user time is not older than the last
// input they saw; the server's current time is never older.
guint32 presentationTime(GtkWidget* dialog)
{
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(dialog);
    if (window != nullptr && GDK_IS_X11_WINDOW(window))
        return gdk_x11_get_server_time(window);
#endif
    (void)dialog;
    return GDK_CURRENT_TIME;
}

void setIcon(GtkWindow* window, const std::string& file)
{
    GError* error = nullptr;
    if (!file.empty() && !gtk_window_set_icon_from_file(window, file.c_str(), &error))
        g_clear_error(&error);
}

} // namespace

std::optional<std::string> chooseFolder(const FolderDialogOptions& options)
{
    // gtk_init_check reports a missing display by returning FALSE, where gtk_init would end the
    // program.
    if (!gtk_init_check(nullptr, nullptr))
        throw std::runtime_error("cannot open the display for the folder dialog");

    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (!options.startFolder.empty())
        gtk_file_chooser_set_current_folder(chooser, options.startFolder.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    setIcon(GTK_WINDOW(dialog), options.iconFile);

    // Realizing creates the GdkWindow; without it presentationTime would find null and fall back
    // to GDK_CURRENT_TIME.
    gtk_widget_realize(dialog);
    gtk_window_present_with_time(GTK_WINDOW(dialog), presentationTime(dialog));
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));

    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT)
    {
        // GTK hands over a string to be released with g_free; null, for a choice without a local
        // path, leaves chosen empty.
        std::unique_ptr<char, GFreeDeleter> file(gtk_file_chooser_get_filename(chooser));
        if (file)
            chosen = std::string(file.get());
    }
    gtk_widget_destroy(dialog);
    // No main loop runs after this, so pending events are handled here to let the window disappear
    // while the caller goes on.
    while (gtk_events_pending())
        gtk_main_iteration();
    return chosen;
}

} // namespace ui
