// The toolkit's types by name only, so that the header of a window part needs no GTK or WebKit
// header (their own definitions are the same).
#pragma once

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
