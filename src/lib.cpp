// The program library; areas add their units beside this one.
