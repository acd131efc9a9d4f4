import { render } from 'preact';
import './styles/theme.css';
import './styles/shell.css';
import './styles/screens.css';
import './styles/dialogs.css';
import { App } from './App.jsx';
import { install_guards } from './guards.js';

install_guards();
render(<App />, document.getElementById('root'));
