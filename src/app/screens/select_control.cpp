// The control of a "select" field: a combo box for a few options, a scrolled
// list for many.
#include "app/screens/select_control.h"

#include <string>

#include "app/runtime/gtk_text.h"
#include "app/runtime/widgets.h"

namespace tw::app {
namespace {

// The columns of the options' model. The first two are the ones a
// GtkComboBoxText reads (its text and id columns); the value sent is taken
// by the index, so that it goes out exactly as it came, even where GTK
// could not hold it as a string.
enum Column { kText, kId, kIndex, kColumns };

constexpr int kListHeight = 200;  // the scrolled list's height in pixels

// All rows in one model, filled before any view is attached to it: a combo
// box given its rows one by one updates every row it already has for each
// new one (minutes for 10,000 options).
GtkListStore* optionStore(const tw::core::Field& field) {
  GtkListStore* store = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
  int index = 0;
  for (const auto& option : field.Options) {
    // The label is cut for showing; the id is the value as GTK can hold it.
    with2C(option.Value, tw::core::CutText(option.Label, tw::core::kTitleChars),
           [&](const char* id, const char* text) {
             gtk_list_store_insert_with_values(store, nullptr, -1, kText, text, kId, id, kIndex,
                                               index, -1);
           });
    ++index;
  }
  return store;
}

// The first option whose value is the field's, if any.
std::optional<std::size_t> initialOption(const tw::core::Field& field) {
  const std::string initial = field.StringValue();
  for (std::size_t i = 0; i < field.Options.size(); ++i) {
    if (field.Options[i].Value == initial) return i;
  }
  return std::nullopt;
}

GtkWidget* comboControl(GtkListStore* store, std::optional<std::size_t> initial) {
  GtkWidget* combo = gtk_combo_box_text_new();
  wheelScrollsPage(combo);
  gtk_combo_box_set_model(GTK_COMBO_BOX(combo), GTK_TREE_MODEL(store));
  if (initial) gtk_combo_box_set_active(GTK_COMBO_BOX(combo), static_cast<int>(*initial));
  return combo;
}

GtkWidget* listControl(GtkListStore* store, std::optional<std::size_t> initial,
                       GtkWidget** control) {
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  GtkTreeView* tree = GTK_TREE_VIEW(view);
  gtk_tree_view_set_headers_visible(tree, FALSE);
  // Typing finds an option by the start of its text.
  gtk_tree_view_set_search_column(tree, kText);
  GtkCellRenderer* cell = gtk_cell_renderer_text_new();
  g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
  GtkTreeViewColumn* column =
      gtk_tree_view_column_new_with_attributes("", cell, "text", kText, nullptr);
  // Fixed widths and heights: only the rows in view are ever measured.
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_expand(column, TRUE);
  gtk_tree_view_append_column(tree, column);
  gtk_tree_view_set_fixed_height_mode(tree, TRUE);
  // One choice, as in a combo box; the arrow keys move it.
  GtkTreeSelection* selection = gtk_tree_view_get_selection(tree);
  gtk_tree_selection_set_mode(selection, GTK_SELECTION_BROWSE);
  GtkTreePath* path = gtk_tree_path_new_from_indices(initial ? static_cast<int>(*initial) : 0, -1);
  if (initial) {
    gtk_tree_view_set_cursor(tree, path, nullptr, FALSE);
    gtk_tree_view_scroll_to_cell(tree, path, nullptr, TRUE, 0.5F, 0.0F);
  } else if (gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store), nullptr) > 0) {
    // The cursor on the first row, nothing chosen: without a cursor, the
    // list would choose its first row as soon as it got the focus.
    gtk_tree_view_set_cursor(tree, path, nullptr, FALSE);
    gtk_tree_selection_unselect_all(selection);
  }
  gtk_tree_path_free(path);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), kListHeight);
  addStyleClass(scroller, "options");
  gtk_container_add(GTK_CONTAINER(scroller), view);
  *control = view;
  return scroller;
}

}  // namespace

GtkWidget* selectControl(const tw::core::Field& field, GtkWidget** control) {
  GtkListStore* store = optionStore(field);
  const auto initial = initialOption(field);
  GtkWidget* w = nullptr;
  if (field.Options.size() > kMenuOptions) {
    w = listControl(store, initial, control);
  } else {
    w = *control = comboControl(store, initial);
  }
  g_object_unref(store);
  return w;
}

std::optional<std::size_t> chosenOption(GtkWidget* control) {
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  bool chosen = false;
  if (GTK_IS_TREE_VIEW(control)) {
    chosen = gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(control)),
                                             &model, &iter);
  } else {
    model = gtk_combo_box_get_model(GTK_COMBO_BOX(control));
    chosen = gtk_combo_box_get_active_iter(GTK_COMBO_BOX(control), &iter);
  }
  if (!chosen) return std::nullopt;
  int index = -1;
  gtk_tree_model_get(model, &iter, kIndex, &index, -1);
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace tw::app
